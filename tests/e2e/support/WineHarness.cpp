/*
 * Runs Windows programs and services under Wine for the end-to-end tests and reads back what they
 * print and log. The commands all end in RunUnix, which forks with the environment that
 * WineEnvironment merges from wine.env; RunWine adds the whole exit code, and the service,
 * registry and process helpers parse the output. A prefix must be up first: the fixture asks
 * Prefix::EnsureUp once per group, and a boot sends the session's debug trace to the log that
 * EventTrace reads. Tests register services and process names with the fixture, whose TearDown
 * ends them.
 */
#include "WineHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// The test program's own environment, which WineEnvironment takes as its base.
extern char** environ;

namespace wine {

namespace fs = std::filesystem;

namespace {

// The first process of the traced session runs with this; services.exe and every service
// inherit it (see the header).
const char kTracedDebug[] = "-all,fixme+advapi,+eventlog,+pid";

// A file that cannot be opened gives an empty string. The prefix check and the event polling rely
// on this, as their files may not exist yet.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at line feeds and takes one carriage return off each line, so that Windows and Unix
// output read alike: "a\r\nb" gives "a" and "b". A final line end adds no empty line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A fresh file for a command's captured output, in the Wine commands' own TMPDIR: in the build
// tree whatever the test program's TMPDIR.
std::string TempFile(const char* tag)
{
    std::error_code ec;
    // The error is not examined: without the folder mkstemp fails, and the caller gets an empty
    // name.
    fs::create_directories(Paths::Temp(), ec);
    std::string pattern =
        (fs::path(Paths::Temp()) / (std::string("capture-") + tag + "-XXXXXX")).string();
    // mkstemp replaces the X characters in place, so the pattern is copied into a writable buffer
    // with a NUL at its end.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        return std::string();
    }
    // The file is left in place, empty, so that no other call can be given the same name. Deleting
    // it is up to the caller.
    close(fd);
    return name.data();
}

// An entry without an equals sign is its own name, since find then gives npos and substr takes
// everything.
std::string NameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The settings of a wine.env text: NAME=value lines, "#" comment lines and empty lines.
// ${WINE_DIR} in a value becomes `wineDir`. An error names the first line that is none of these.
std::vector<WineSetting> ParseWineEnv(const std::string& text, const std::string& wineDir,
                                      std::string* error)
{
    const std::string placeholder = "${WINE_DIR}";
    std::vector<WineSetting> settings;
    int number = 0;
    // Counts comment and empty lines as well, so the number in an error is the line's place in the
    // file.
    for (const std::string& line : Lines(text)) {
        number++;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t equals = line.find('=');
        WineSetting setting;
        setting.name = line.substr(0, equals);
        // Names are made of letters, digits and underscores, so a blank before the name or around
        // the equals sign makes the line an error. Just the first equals sign splits, and a value
        // may hold more.
        bool named = equals != std::string::npos && !setting.name.empty() &&
                     std::all_of(setting.name.begin(), setting.name.end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '_'; });
        if (!named) {
            *error = "line " + std::to_string(number) + " is not NAME=value: " + line;
            // One bad line discards the settings read so far, so that no command runs with half of
            // them.
            return {};
        }
        setting.value = line.substr(equals + 1);
        // The search goes on behind the inserted text, so a folder name that held the placeholder
        // itself would not loop for ever. With /b/w, "${WINE_DIR}/home" becomes "/b/w/home".
        for (size_t at = setting.value.find(placeholder); at != std::string::npos;
             at = setting.value.find(placeholder, at + wineDir.size())) {
            setting.value.replace(at, placeholder.size(), wineDir);
        }
        settings.push_back(setting);
    }
    return settings;
}

// The value wine.env gives a variable; empty when it removes it or says nothing of it.
std::string SettingOf(const std::string& name)
{
    // The first setting of that name wins here, while WineEnvironment lets the last one win, so a
    // name should appear once in wine.env.
    for (const WineSetting& setting : WineSettings()) {
        if (setting.name == name) {
            return setting.value;
        }
    }
    return std::string();
}

// The environment of one command: the Wine one, with the command's WINEDEBUG and extras.
std::vector<std::string> Environment(const RunOptions& options)
{
    std::vector<std::string> extra;
    if (!options.winedebug.empty()) {
        extra.push_back("WINEDEBUG=" + options.winedebug);
    }
    // Follows WINEDEBUG, so that an entry of the same name among the caller's own extras takes its
    // place.
    extra.insert(extra.end(), options.env.begin(), options.env.end());
    return WineEnvironment(extra);
}

// True for a path strictly inside the harness's own folder: the only places Boot removes.
bool InStateDir(const std::string& path)
{
    // The slash keeps a neighbour out: for /b/wine the path /b/wine/tmp passes, while /b/wine2/tmp
    // and /b/wine itself do not. A "/.." could climb out again, so it is refused wherever it
    // stands.
    const std::string state = Paths::StateDir() + "/";
    return path.size() > state.size() && path.compare(0, state.size(), state) == 0 &&
           path.find("/..") == std::string::npos;
}

// Runs in the forked child, so that Wine's processes, some of which outlive the command, do not
// hold the test program's files open.
void CloseDescriptorsFrom(int first)
{
#ifdef SYS_close_range
    // Closes the whole range in one call where the kernel knows it. An older kernel makes it fail,
    // and the loop below does the work.
    if (syscall(SYS_close_range, first, ~0u, 0) == 0) {
        return;
    }
#endif
    // sysconf gives -1 when the limit is unknown. That, or a limit of 65536 and more, is taken as
    // 65536, so that the loop stays bounded.
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 && max < 65536 ? max : 65536); fd++) {
        close(fd);
    }
}

uint32_t Number(const std::string& text, int base = 10)
{
    // Text that does not start with a number gives 0, so callers cannot tell it from a real zero.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, base));
}

// Runs the service tool and files each output line under its first word, so "ERROR 1060" is stored
// as "1060" under ERROR. If a tag comes twice, the last line wins.
SvcResult RunSvcctl(const std::vector<std::string>& args, Millis timeout = 60s)
{
    SvcResult result;
    RunOptions options;
    options.timeout = timeout;
    result.run = RunTool("svcctl", args, options);
    result.ok = result.run.Succeeded();
    for (const std::string& line : Lines(result.run.out)) {
        size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        // A line of one word gets an empty value, so its presence can still be tested.
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        result.lines[tag] = value;
        if (tag == "ERROR") {
            result.error = Number(value);
        } else if (tag == "STATE") {
            // Gets the whole line and not just the value, because ParseStatus reads the STATE pair
            // together with those that follow it.
            result.status = ParseStatus(line);
        }
    }
    return result;
}

// Set by EnsureUp after a boot that worked. It decides who stops the server: one that this process
// did not start is left alone.
bool g_bootedHere = false;

void TeardownAtExit()
{
    if (g_bootedHere) {
        Prefix::Teardown();
    }
}

}  // namespace

// ---- Wine's environment ---------------------------------------------------------------------

const std::vector<WineSetting>& WineSettings()
{
    // A static local, filled on first use: wine.env is read once, and later callers share the same
    // list.
    static const std::vector<WineSetting> settings = [] {
        const std::string path = TOVRIN_WINE_ENV;
        std::ifstream in(path, std::ios::binary);
        // Holds the message for a file that does not open. It is cleared once the file is open, so
        // that just the parser's error can remain.
        std::string error = "cannot be read";
        std::vector<WineSetting> read;
        if (in) {
            error.clear();
            read = ParseWineEnv(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                Paths::StateDir(), &error);
        }
        if (!error.empty()) {
            // No Wine command could run in the build tree: stop before any does.
            std::fprintf(stderr, "Wine's settings %s: %s\n", path.c_str(), error.c_str());
            // Nearly everything below needs these settings, WINEPREFIX above all, so there is no
            // way to carry on without them.
            std::exit(2);
        }
        return read;
    }();
    return settings;
}

std::vector<std::string> WineEnvironment(const std::vector<std::string>& extra)
{
    // Each name once, where it first appears; a later entry replaces an earlier one, and an
    // empty optional removes the name.
    std::vector<std::string> order;
    std::map<std::string, std::optional<std::string>> entries;
    auto put = [&](const std::string& name, const std::optional<std::string>& entry) {
        // Just the first sight of a name fixes its place in the order; later calls change the
        // entry alone.
        if (entries.count(name) == 0) {
            order.push_back(name);
        }
        entries[name] = entry;
    };
    // The order of the three loops is the order of precedence: the test program's environment,
    // then wine.env, then the command's own extras.
    for (char** p = environ; *p != nullptr; ++p) {
        put(NameOf(*p), std::string(*p));
    }
    for (const WineSetting& setting : WineSettings()) {
        // An empty value in wine.env removes the variable: with DISPLAY=:0 inherited and a line
        // "DISPLAY=", the command sees no DISPLAY at all.
        put(setting.name, setting.value.empty()
                              ? std::nullopt
                              : std::optional<std::string>(setting.name + "=" + setting.value));
    }
    for (const std::string& entry : extra) {
        // An extra entry is passed as it stands, so "NAME=" here sets an empty variable instead of
        // removing it, and can bring back one that wine.env removed.
        put(NameOf(entry), entry);
    }
    std::vector<std::string> env;
    for (const std::string& name : order) {
        if (entries[name]) {
            env.push_back(*entries[name]);
        }
    }
    return env;
}

// ---- Places ---------------------------------------------------------------------------------

std::string Paths::StateDir()
{
    return TOVRIN_WINE_DIR;
}

std::string Paths::Prefix()
{
    // Taken from wine.env, so that the harness looks in the very folder its commands are told to
    // use.
    return SettingOf("WINEPREFIX");
}

std::string Paths::Temp()
{
    return SettingOf("TMPDIR");
}

std::string Paths::Home()
{
    return SettingOf("HOME");
}

std::string Paths::EventsLog()
{
    return StateDir() + "/events.log";
}

std::string Paths::BootLog()
{
    return StateDir() + "/boot.log";
}

std::string Paths::DriveC()
{
    return Prefix() + "/drive_c";
}

std::string Paths::DistDir()
{
    return TOVRIN_DIST_DIR;
}

std::string Paths::ToolsDir()
{
    return TOVRIN_WIN_TOOLS_DIR;
}

std::string Paths::Tool(const std::string& name)
{
    // A Unix path; RunWine turns it into a Windows one, since it starts with a slash.
    return ToolsDir() + "/" + name + ".exe";
}

// Turns "C:\dir\a.txt" into "dir/a.txt" below drive_c. The drive letter may have either case, and
// a path on another drive, or with none, gives an empty string that callers must check.
std::string Paths::UnixPathOf(const std::string& winPath)
{
    if (winPath.size() < 2 || std::tolower(static_cast<unsigned char>(winPath[0])) != 'c' ||
        winPath[1] != ':') {
        return std::string();
    }
    std::string rest = winPath.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // "C:" alone and "C:name" are taken from the root of the drive, as there is no current folder
    // to start from here.
    if (rest.empty() || rest[0] != '/') {
        rest = "/" + rest;
    }
    return DriveC() + rest;
}

// Paths inside drive_c get their C: name. Others go through Z:, the drive by which Wine shows the
// Unix root, so /tmp/a becomes "Z:\tmp\a".
std::string Paths::WinPathOf(const std::string& unixPath)
{
    std::string driveC = DriveC() + "/";
    std::string path;
    // Compared with the slash included, so that a folder whose name merely begins with drive_c is
    // not taken for the drive.
    if (unixPath.rfind(driveC, 0) == 0) {
        path = "C:\\" + unixPath.substr(driveC.size());
    } else {
        path = "Z:" + unixPath;
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// ---- Running programs -----------------------------------------------------------------------

std::string ProcessResult::Describe() const
{
    std::ostringstream os;
    // The timeout is asked first, since the exit code then need not say how the program ended.
    if (timedOut) {
        os << "timed out";
    } else if (signaled) {
        os << "killed by a signal";
    } else {
        os << "exit code " << exitCode;
    }
    os << "\n  stdout: \"" << out << "\"\n  stderr: \"" << err << "\"";
    return os.str();
}

// Starts the command in a process group of its own and polls it until it ends or runs out of time.
// The output goes through files: a full pipe could block the command, and a server left behind
// with the pipe open could block the reader.
ProcessResult RunUnix(const std::vector<std::string>& argv, const RunOptions& options)
{
    ProcessResult result;
    std::string outPath = options.stdoutPath.empty() ? TempFile("out") : options.stdoutPath;
    std::string errPath = options.stderrPath.empty() ? TempFile("err") : options.stderrPath;
    // Checked before the fork, because the child would otherwise fail with no place to write its
    // reason.
    if (argv.empty() || outPath.empty() || errPath.empty()) {
        result.err = "cannot run: no command or no temporary file";
        return result;
    }

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> env = Environment(options);
    std::vector<char*> argp;
    for (const std::string& arg : argv) {
        // No text is copied: argv and env must keep their strings unchanged until the child has
        // called execvpe. The null pointer after the last one ends each array.
        argp.push_back(const_cast<char*>(arg.c_str()));
    }
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

    pid_t pid = fork();
    if (pid < 0) {
        result.err = std::string("fork failed: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // Its own process group, so that a timeout ends whatever it started in the group.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        // With O_APPEND each write goes to the end of the file, so both outputs can share one
        // file, as the boot log does, and earlier content is kept.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            // Not exit: the child has copies of the parent's exit handlers and buffered output,
            // and running TeardownAtExit here would stop the server under the tests.
            _exit(126);
        }
        // The descriptors opened above are no longer needed after the dup2 calls, and they go
        // together with those inherited from the parent.
        CloseDescriptorsFrom(3);
        if (cwd != nullptr && chdir(cwd) != 0) {
            _exit(126);
        }
        // Looks the command up in PATH, so "wineserver" needs no folder. It returns only on
        // failure, which the 127 below reports as a shell would.
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // Repeats the child's own call, since nobody knows which of the two runs first. The second one
    // does no harm.
    setpgid(pid, pid);

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    for (;;) {
        // Does not block, so that the deadline can be checked between polls; the result is 0 while
        // the child still runs.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            // The negative pid addresses the whole group, so helpers started by the command end
            // too. Processes that moved to another group survive. The child is then killed by its
            // own pid in case it had not formed the group yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie stays behind and the output
            // files are read after its end.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // After a timeout the status merely shows the kill from above, so it is not reported as the
    // program's own end.
    if (!result.timedOut) {
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else {
            result.signaled = true;
        }
    }

    // The text is loaded only from files made here, which are then deleted. Where the caller chose
    // the path, out stays empty and the file is the caller's to read.
    if (options.stdoutPath.empty()) {
        result.out = ReadFile(outPath);
        unlink(outPath.c_str());
    }
    if (options.stderrPath.empty()) {
        result.err = ReadFile(errPath);
        unlink(errPath.c_str());
    }
    return result;
}

// Through tools/exitcode.exe, which writes the program's whole exit code into a file: Wine's
// own exit status keeps only its low 8 bits.
ProcessResult RunWine(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options)
{
    // Created empty, so if the program dies before a code is written, the read below fails instead
    // of finding an old one.
    const std::string codeFile = TempFile("exitcode");
    // A leading slash marks a Unix path, which the Windows side could not use. Names such as "reg"
    // pass unchanged.
    const std::string windowsProgram =
        !program.empty() && program[0] == '/' ? Paths::WinPathOf(program) : program;
    std::vector<std::string> argv = {"wine", Paths::Tool("exitcode"), Paths::WinPathOf(codeFile),
                                     windowsProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = RunUnix(argv, options);
    std::ifstream in(codeFile);
    std::string tag;
    unsigned long code = 0;
    if (in >> tag >> code && (tag == "EXIT" || tag == "ERROR")) {
        // Windows codes fill 32 bits, and the cast through uint32_t keeps them all: 3221225477
        // becomes -1073741819 in the int.
        result.exitCode = static_cast<int>(static_cast<uint32_t>(code));
        if (tag == "ERROR") {
            // ERROR means the code says why the start failed and is not the program's own, so the
            // text is added to keep the two apart.
            result.err += "exitcode: the program could not be started (error " +
                          std::to_string(code) + ")\n";
        }
    } else if (!result.timedOut && !result.signaled) {
        // A timeout or signal is already reported and needs no second reason. Otherwise a missing
        // code must not pass for success, hence the -1.
        result.err += "exitcode: no exit code was written\n";
        result.exitCode = -1;
    }
    in.close();
    std::remove(codeFile.c_str());
    return result;
}

ProcessResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                      const RunOptions& options)
{
    return RunWine(Paths::Tool(tool), args, options);
}

namespace {

// A line of Wine's debug output under +pid: "<pid>:<tid>:<level>:<channel>:...", in hex.
bool IsWineDebugLine(const std::string& line)
{
    // Reads two runs of hex digits, each ended by a colon, and then wants a level.
    // "0024:0028:err:module:" is debug output, while a program's own "12:30:45 started" is not, as
    // no level comes third.
    size_t at = 0;
    for (int field = 0; field < 2; field++) {
        size_t start = at;
        while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) {
            at++;
        }
        // An empty run of digits, the end of the line or another character in place of the colon
        // rules the line out; the end is tested before the character is read.
        if (at == start || at >= line.size() || line[at] != ':') {
            return false;
        }
        at++;
    }
    for (const char* level : {"fixme:", "err:", "warn:", "trace:"}) {
        if (line.compare(at, std::strlen(level), level) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

TracedRun RunWineTraced(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options)
{
    RunOptions traced = options;
    // Replaces a debug setting of the caller, since the events are found only with these channels
    // on.
    traced.winedebug = kTracedDebug;
    TracedRun result;
    // stderrPath must be empty in options: text sent to a caller's file is not loaded into err,
    // and both the events and the rest would come out empty.
    result.run = RunWine(program, args, traced);

    // Each line keeps its own line end, so that what the program wrote comes back byte for byte.
    std::string trace;
    std::string rest;
    const std::string& err = result.run.err;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // Steps over the line feed, or to the end of the text for an unfinished line, so at grows
        // on each round and the loop ends.
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        (IsWineDebugLine(line) ? trace : rest) += line;
        at = end;
    }
    // Comes after the loop because err refers to this same string.
    result.run.err = rest;
    // Offsets here start at the first trace line of this run, so marks from EventTrace::Now() do
    // not fit them.
    result.events = ParseEventTrace(trace);
    return result;
}

// ---- The prefix -----------------------------------------------------------------------------

bool Prefix::IsUp()
{
    // Wine names the server's folder after the device and inode of the prefix folder, so the
    // folder must exist to be asked for them.
    struct stat st;
    if (stat(Paths::Prefix().c_str(), &st) != 0) {
        return false;
    }
    // In hex, device 0x801 and inode 0x2a give "/server-801-2a". Two 64-bit numbers need at most
    // 42 bytes in all, the NUL included.
    char serverDir[64];
    std::snprintf(serverDir, sizeof(serverDir), "/server-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));

    // The server's socket: as Debian's Wine does it, under the folder that <prefix>/wineserver
    // names inside the TMPDIR of the Wine commands; or, as upstream Wine does, under
    // /tmp/.wine-<uid>.
    std::vector<std::string> roots = {"/tmp/.wine-" + std::to_string(getuid())};
    std::string named = ServerFolderName();
    if (!named.empty()) {
        // Goes in front, so that the folder named by the prefix is tried before the one in /tmp.
        roots.insert(roots.begin(), Paths::Temp() + "/" + named);
    }
    for (const std::string& root : roots) {
        std::string socketPath = root + serverDir + "/socket";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // An address too long for the fixed field cannot be connected to. Equal length is refused
        // as well, as the NUL needs a byte.
        if (socketPath.size() >= sizeof(addr.sun_path)) {
            continue;
        }
        std::strcpy(addr.sun_path, socketPath.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        // The file alone proves nothing, since a killed server can leave its socket behind; a
        // connection needs one that listens. It is closed at once, as no request is made.
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        if (connected) {
            return true;
        }
    }
    return false;
}

std::string Prefix::ServerFolderName()
{
    std::string named = ReadFile(Paths::Prefix() + "/wineserver");
    // Drops the line end and whatever other white space the file holds, as the name becomes part
    // of a path.
    named.erase(
        std::remove_if(named.begin(), named.end(), [](unsigned char c) { return std::isspace(c); }),
        named.end());
    // A slash could lead out of the temporary folder, so such a name counts as none, just like a
    // missing file.
    return named.find('/') == std::string::npos ? named : std::string();
}

::testing::AssertionResult Prefix::Boot()
{
    const std::string prefix = Paths::Prefix();
    const std::string bootLog = Paths::BootLog();
    std::error_code ec;

    if (fs::exists(prefix)) {
        // The old server goes before its prefix is deleted, as it would otherwise keep running on
        // removed files. The result is not examined, because there may be no server.
        RunUnix({"wineserver", "-k"});
    }
    // The prefix and Wine's HOME and TMPDIR are made afresh; only folders inside the harness's
    // own are ever removed.
    const std::pair<const char*, std::string> dirs[] = {
        {"WINEPREFIX", prefix}, {"HOME", Paths::Home()}, {"TMPDIR", Paths::Temp()}};
    for (const auto& [name, dir] : dirs) {
        // Each folder is checked right before it is deleted, so a wrong path in wine.env ends the
        // boot without that folder being touched.
        if (!InStateDir(dir)) {
            return ::testing::AssertionFailure()
                   << TOVRIN_WINE_ENV << " sets " << name << " to \"" << dir
                   << "\", not to a folder inside " << Paths::StateDir();
        }
        fs::remove_all(dir, ec);
        if (ec) {
            return ::testing::AssertionFailure() << "cannot remove " << dir << ": " << ec.message();
        }
        // HOME and TMPDIR must be there before Wine starts; the prefix itself is left to wineboot
        // to create.
        if (dir != prefix) {
            fs::create_directories(dir, ec);
        }
    }
    fs::create_directories(Paths::StateDir(), ec);
    // RunUnix appends to files it is given, so both logs are emptied here. Otherwise an earlier
    // boot's events would still be found.
    std::ofstream(bootLog, std::ios::trunc).close();
    std::ofstream(Paths::EventsLog(), std::ios::trunc).close();

    // Make the prefix. Its own session is then ended, so that the traced session below is
    // the one whose first process starts services.exe.
    RunOptions make;
    make.timeout = 300s;
    // Both outputs go to one log, in the order they are written. made.out and made.err stay empty,
    // so a failure quotes the log.
    make.stdoutPath = bootLog;
    make.stderrPath = bootLog;
    ProcessResult made = RunUnix({"wineboot", "-i"}, make);
    if (!made.Succeeded()) {
        return ::testing::AssertionFailure() << "wineboot -i: " << made.Describe() << "\n"
                                             << ReadFile(bootLog);
    }
    RunUnix({"wineserver", "-k"}, make);

    RunOptions server = make;
    // With -p the server stays when its last client leaves, so the session, with its services and
    // its trace, lasts between the tests' commands.
    ProcessResult started = RunUnix({"wineserver", "-p"}, server);
    if (!started.Succeeded()) {
        return ::testing::AssertionFailure() << "wineserver -p: " << started.Describe();
    }
    // `wineboot` and not `wineboot -i`: the first process of a session runs the init itself,
    // and an explicit -i on top of it would start a second services.exe.
    RunOptions traced = make;
    traced.winedebug = kTracedDebug;
    // The session's processes inherit this as their standard error and go on writing after
    // wineboot has returned, which is how later events reach the log.
    traced.stderrPath = Paths::EventsLog();
    ProcessResult booted = RunUnix({"wineboot"}, traced);
    if (!booted.Succeeded()) {
        return ::testing::AssertionFailure() << "wineboot: " << booted.Describe();
    }

    std::vector<WinProcess> services = ProcessesNamed("services.exe");
    // A second services.exe would be a rival service manager, and with none no service could
    // start; either would make the later tests misleading.
    if (services.size() != 1) {
        return ::testing::AssertionFailure()
               << "expected one services.exe after the boot, found " << services.size();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Prefix::Teardown()
{
    if (!fs::exists(Paths::Prefix())) {
        return ::testing::AssertionSuccess();
    }
    ProcessResult killed = RunUnix({"wineserver", "-k"});
    // Waits for the socket to stop answering, since that is what a following EnsureUp looks at.
    // The command's result only helps to explain a failure.
    if (!WaitUntil([] { return !IsUp(); }, 30s)) {
        return ::testing::AssertionFailure()
               << "the wineserver is still up after wineserver -k: " << killed.Describe();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Prefix::EnsureUp()
{
    // A server that answers is used as it is, so groups of tests share one boot.
    if (IsUp()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult booted = Boot();
    // Registers the handler once, even if the server goes away and a later group has to boot
    // again. A failed boot registers nothing.
    if (booted && !g_bootedHere) {
        g_bootedHere = true;
        std::atexit(TeardownAtExit);
    }
    return booted;
}

// ---- Services -------------------------------------------------------------------------------

std::optional<ServiceStatus> ParseStatus(const std::string& line)
{
    // Reads the line as pairs of a name and a number in whatever order: "STATE 4 EXIT 0" gives
    // STATE 4 and EXIT 0. A name without a value at the end is ignored.
    std::istringstream in(line);
    std::map<std::string, uint32_t> fields;
    std::string tag;
    std::string value;
    while (in >> tag >> value) {
        fields[tag] = Number(value);
    }
    // A missing field makes the whole status absent, because a zero put in its place would look
    // like a real value.
    for (const char* required :
         {"STATE", "EXIT", "SPECIFIC", "CHECKPOINT", "WAITHINT", "TYPE", "ACCEPTS"}) {
        if (fields.count(required) == 0) {
            return std::nullopt;
        }
    }
    ServiceStatus status;
    status.state = fields["STATE"];
    status.exitCode = fields["EXIT"];
    status.specific = fields["SPECIFIC"];
    status.checkPoint = fields["CHECKPOINT"];
    status.waitHint = fields["WAITHINT"];
    status.type = fields["TYPE"];
    status.accepts = fields["ACCEPTS"];
    // PID may be left out of the line. The 0 then stands for no known process, and TearDown kills
    // nothing for it.
    status.pid = fields.count("PID") != 0 ? fields["PID"] : 0;
    return status;
}

std::string SvcResult::Describe() const
{
    std::ostringstream os;
    os << (ok ? "succeeded" : "failed");
    // The number is the one from the tool's ERROR line, and 0 means that it printed none.
    if (error != 0) {
        os << " with error " << error;
    }
    os << "; " << run.Describe();
    return os.str();
}

namespace svcctl {

SvcResult Create(const std::string& name, const std::string& binPath)
{
    return RunSvcctl({"create", name, binPath});
}

SvcResult Start(const std::string& name)
{
    return RunSvcctl({"start", name});
}

SvcResult Control(const std::string& name, uint32_t code)
{
    // The code is passed as decimal text.
    return RunSvcctl({"control", name, std::to_string(code)});
}

SvcResult Stop(const std::string& name)
{
    return RunSvcctl({"stop", name});
}

// Besides ok, a caller must check status, which is set only if the tool printed a STATE line with
// its required fields.
SvcResult Query(const std::string& name)
{
    return RunSvcctl({"query", name});
}

SvcResult Wait(const std::string& name, uint32_t state, Millis timeout)
{
    // The tool does the waiting and gets the timeout as its last argument. The process gets 60
    // seconds more, so the tool can report its own timeout before RunUnix kills it: a wait of 30
    // seconds has a limit of 90.
    return RunSvcctl({"wait", name, std::to_string(state), std::to_string(timeout.count())},
                     timeout + 60s);
}

SvcResult Config(const std::string& name)
{
    return RunSvcctl({"config", name});
}

SvcResult Delete(const std::string& name)
{
    // Does not stop the service, which is why TearDown stops it first.
    return RunSvcctl({"delete", name});
}

}  // namespace svcctl

// ---- The event trace ------------------------------------------------------------------------

EventTrace::Mark EventTrace::Now()
{
    std::error_code ec;
    uintmax_t size = fs::file_size(Paths::EventsLog(), ec);
    // A log that cannot be measured gives mark 0, the start of the trace, so that no event is
    // missed. Take the mark before the action whose events are wanted.
    return ec ? 0 : static_cast<Mark>(size);
}

std::vector<TracedEvent> EventTrace::Since(Mark mark)
{
    // Reads the log from its start even for a late mark, because the offsets must count from there
    // to be comparable. Events at the mark itself stay: with mark 500, 499 goes and 500 remains.
    std::vector<TracedEvent> events = ParseEventTrace(ReadFile(Paths::EventsLog()));
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const TracedEvent& e) { return e.offset < mark; }),
                 events.end());
    return events;
}

std::vector<TracedEvent> EventTrace::WaitFor(
    Mark mark, const std::function<bool(const std::vector<TracedEvent>&)>& done, Millis timeout)
{
    std::vector<TracedEvent> events;
    WaitUntil(
        [&] {
            // Each poll replaces the list, so what is returned is the last state seen. After a
            // timeout it still holds the events found so far, and the caller has to judge them.
            events = Since(mark);
            return done(events);
        },
        timeout);
    return events;
}

std::function<bool(const std::vector<TracedEvent>&)> HasEvent(uint32_t id, uint32_t pid)
{
    // Copies of id and pid go into the predicate, since it is called after this function has
    // returned. A pid of 0 leaves the process open.
    return [id, pid](const std::vector<TracedEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const TracedEvent& e) {
            return e.id == id && (pid == 0 || e.pid == pid);
        });
    };
}

std::vector<TracedEvent> OfProcess(const std::vector<TracedEvent>& events, uint32_t pid)
{
    std::vector<TracedEvent> mine;
    // Keeps the order of the trace, so the result can go straight to Ids() for a comparison of
    // sequences.
    std::copy_if(events.begin(), events.end(), std::back_inserter(mine),
                 [pid](const TracedEvent& e) { return e.pid == pid; });
    return mine;
}

std::vector<uint32_t> Ids(const std::vector<TracedEvent>& events)
{
    std::vector<uint32_t> ids;
    for (const TracedEvent& e : events) {
        // Repeated ids stay in, so an event that was logged twice is noticed.
        ids.push_back(e.id);
    }
    return ids;
}

std::string TracedEvent::Describe() const
{
    std::ostringstream os;
    // Prints the number of strings that the trace gives as well as the strings themselves, so that
    // a difference between the two shows.
    os << "event " << id << " type " << type << " category " << category << " strings "
       << stringCount << " from pid " << pid << " source \"" << source << "\"";
    for (const std::string& s : strings) {
        os << " [" << s << "]";
    }
    return os.str();
}

std::string Describe(const std::vector<TracedEvent>& events)
{
    // Says so when the list is empty, as a failure message would otherwise just stop. Each event
    // starts on its own line.
    std::string text = events.empty() ? "no events" : "";
    for (const TracedEvent& e : events) {
        text += "\n  " + e.Describe();
    }
    return text;
}

// ---- The registry ---------------------------------------------------------------------------

bool RegKeyExists(const std::string& key)
{
    // Other failures of reg, a timeout among them, count as a missing key too.
    return RunWine("reg", {"query", key}).Succeeded();
}

std::optional<std::map<std::string, RegValue>> RegValues(const std::string& key)
{
    ProcessResult run = RunWine("reg", {"query", key});
    // Keeps a key that cannot be read apart from one without values, which gives an empty map.
    if (!run.Succeeded()) {
        return std::nullopt;
    }
    // Value lines: four spaces, the name, four spaces, the type, four spaces, the data.
    std::map<std::string, RegValue> values;
    for (const std::string& line : Lines(run.out)) {
        // The line that names the key is not indented, so it is passed over.
        if (line.rfind("    ", 0) != 0) {
            continue;
        }
        std::string rest = line.substr(4);
        // Takes "Start    REG_DWORD    0x2" apart: the mark is at 5, which makes the name "Start",
        // and the type begins 4 further on at 9. The name may hold single spaces, as the whole
        // mark is searched for.
        size_t typeAt = rest.find("    REG_");
        if (typeAt == std::string::npos) {
            continue;
        }
        std::string name = rest.substr(0, typeAt);
        std::string typeAndData = rest.substr(typeAt + 4);
        size_t dataAt = typeAndData.find("    ");
        RegValue value;
        value.type = typeAndData.substr(0, dataAt);
        // Without a third column the data is empty. Otherwise just the first gap splits, so the
        // data may itself contain runs of spaces.
        value.data = dataAt == std::string::npos ? std::string() : typeAndData.substr(dataAt + 4);
        values[name] = value;
    }
    return values;
}

std::optional<RegValue> RegQuery(const std::string& key, const std::string& value)
{
    std::optional<std::map<std::string, RegValue>> values = RegValues(key);
    // The caller cannot tell a missing key from a missing value. The name must have the same case
    // as in reg's output, though Windows itself ignores it.
    if (!values || values->count(value) == 0) {
        return std::nullopt;
    }
    return values->at(value);
}

ProcessResult RegAdd(const std::string& key, const std::string& value, const std::string& type,
                     const std::string& data)
{
    // Without /f reg would ask before it replaces a value, and the question could not be answered
    // as the input is /dev/null.
    return RunWine("reg", {"add", key, "/v", value, "/t", type, "/d", data, "/f"});
}

ProcessResult RegDeleteKey(const std::string& key)
{
    // Deletes the key with all that is below it, without asking.
    return RunWine("reg", {"delete", key, "/f"});
}

// ---- Processes ------------------------------------------------------------------------------

std::vector<WinProcess> ListProcesses()
{
    std::vector<WinProcess> processes;
    // The result of the run is not examined, so a tool that prints no PROC lines means an empty
    // list.
    ProcessResult run = RunTool("procs", {});
    for (const std::string& line : Lines(run.out)) {
        std::istringstream in(line);
        std::string tag;
        WinProcess process;
        // The tag is tested after both reads have worked. For "PROC 32 my app.exe" the pid is 32
        // and the rest of the line is the name, spaces and all.
        if (in >> tag >> process.pid && tag == "PROC") {
            std::getline(in >> std::ws, process.exe);
            processes.push_back(process);
        }
    }
    return processes;
}

std::vector<WinProcess> ProcessesNamed(const std::string& exe)
{
    std::vector<WinProcess> named;
    for (const WinProcess& process : ListProcesses()) {
        // Compares whole names without regard to case, as Windows does, so the name has to include
        // its ".exe".
        if (Lower(process.exe) == Lower(exe)) {
            named.push_back(process);
        }
    }
    return named;
}

bool IsProcessAlive(uint32_t pid)
{
    // Takes a new snapshot on each call, so it can serve as the condition of WaitUntil.
    std::vector<WinProcess> processes = ListProcesses();
    return std::any_of(processes.begin(), processes.end(),
                       [pid](const WinProcess& p) { return p.pid == pid; });
}

bool KillProcess(uint32_t pid)
{
    return RunTool("procs", {"kill", std::to_string(pid)}).Succeeded();
}

void KillProcessesNamed(const std::string& exe)
{
    // The list is made once before the loop, so processes started meanwhile are missed. One that
    // has ended by then makes its kill fail, which is ignored.
    for (const WinProcess& process : ProcessesNamed(exe)) {
        KillProcess(process.pid);
    }
}

// ---- The stand-in interpreter's log ---------------------------------------------------------

std::vector<FakePerlRecord> ParseFakePerlLog(const std::string& text)
{
    std::vector<FakePerlRecord> records;
    FakePerlRecord record;
    // Tells whether the current record has had a line yet.
    bool any = false;
    // Only lines that have their line end count: the last one may still be being written.
    size_t lastEnd = text.rfind('\n');
    std::string complete =
        lastEnd == std::string::npos ? std::string() : text.substr(0, lastEnd + 1);
    for (const std::string& line : Lines(complete)) {
        // An empty line closes a record. Several in a row add nothing, and a record still without
        // its empty line at the end of the text is left out as unfinished.
        if (line.empty()) {
            if (any) {
                records.push_back(record);
            }
            record = FakePerlRecord();
            any = false;
            continue;
        }
        size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        // Just the first space splits, so a command line keeps its own: "CMDLINE a b" gives "a b".
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        // Set for a tag that is not known as well, so such a record is still returned.
        any = true;
        if (tag == "PID") {
            record.pid = Number(value);
        } else if (tag == "CMDLINE") {
            record.commandLine = value;
        } else if (tag == "CWD") {
            record.cwd = value;
        } else if (tag == "TITLE") {
            record.title = value;
        }
    }
    return records;
}

std::vector<FakePerlRecord> ReadFakePerlLog(const std::string& winPath)
{
    // A log that has not been written yet reads as empty text and gives no records, which lets a
    // caller poll for it.
    return ParseFakePerlLog(ReadFile(Paths::UnixPathOf(winPath)));
}

// ---- The error-report library's log ---------------------------------------------------------

std::vector<KVErrorReport> ParseKVErrorLog(const std::string& text)
{
    std::vector<KVErrorReport> reports;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;  // still being written
        }
        KVErrorReport report;
        report.line = text.substr(at, end - at);
        // Remembered before it is cut off: the log's lines must end in CR LF to count as well
        // formed, but the fields should not contain the CR.
        bool crlf = !report.line.empty() && report.line.back() == '\r';
        if (crlf) {
            report.line.pop_back();
        }
        at = end + 1;

        std::vector<std::string> fields;
        size_t from = 0;
        // Stops after the fourth tab, so the message keeps tabs of its own. With "|" for a tab,
        // "src|5|2|1|a|b" gives "src", 5, 2, 1 and the message "a|b".
        for (int i = 0; i < 4; i++) {
            size_t tab = report.line.find('\t', from);
            if (tab == std::string::npos) {
                break;
            }
            fields.push_back(report.line.substr(from, tab - from));
            from = tab + 1;
        }
        // With fewer than four tabs the report carries its line and nothing else, and it is still
        // returned so that a test can show it.
        if (fields.size() == 4) {
            report.message = report.line.substr(from);
            report.source = fields[0];
            bool numbers = true;
            // In the order of the columns behind the source, so that targets[i] belongs to
            // fields[i + 1].
            long* targets[] = {&report.code, &report.level, &report.count};
            for (int i = 0; i < 3; i++) {
                const std::string& field = fields[i + 1];
                char* stop = nullptr;
                *targets[i] = std::strtol(field.c_str(), &stop, 10);
                // The whole field must be used up: "12x" stores 12 and an empty field stores 0,
                // but both clear the flag.
                numbers = numbers && !field.empty() && *stop == '\0';
            }
            report.wellFormed = crlf && numbers;
        }
        reports.push_back(report);
    }
    return reports;
}

std::vector<KVErrorReport> ReadKVErrorLog(const std::string& winPath)
{
    return ParseKVErrorLog(ReadFile(Paths::UnixPathOf(winPath)));
}

// ---- Files and waiting ----------------------------------------------------------------------

bool RemoveFromPrefix(const std::string& winPath)
{
    std::string path = Paths::UnixPathOf(winPath);
    // The prefix's drive C: is the one place this deletes from.
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    fs::remove(path, ec);
    // A file that was not there counts as removed, since remove then sets no error. A folder with
    // content sets one and gives false.
    return !ec && !fs::exists(path, ec);
}

::testing::AssertionResult CopyIntoPrefix(const std::string& unixSource, const std::string& winDest)
{
    std::string dest = Paths::UnixPathOf(winDest);
    if (dest.empty()) {
        return ::testing::AssertionFailure() << winDest << " is not on the C: drive";
    }
    std::error_code ec;
    fs::create_directories(fs::path(dest).parent_path(), ec);
    // Sets ec afresh, so an error from making the folder is seen here as a copy that fails.
    fs::copy_file(unixSource, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return ::testing::AssertionFailure()
               << "cannot copy " << unixSource << " to " << dest << ": " << ec.message();
    }
    return ::testing::AssertionSuccess();
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

bool WaitUntil(const std::function<bool()>& condition, Millis timeout, Millis interval)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Comes before the look at the clock: the condition runs once even for a zero timeout, and
        // again after the last sleep, so a success at the very end is not missed.
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

// ---- The fixture ----------------------------------------------------------------------------

namespace {

// Carries the reason from SetUpTestSuite to SetUp, as each test should fail with it. Empty means
// that the group is ready.
std::string g_suiteSetupError;

}  // namespace

void WineTest::SetUpTestSuite()
{
    // The variable outlives the group, so an earlier group's reason has to go first.
    g_suiteSetupError.clear();
    for (const char* tool : {"svcctl", "procs", "evtmsg"}) {
        if (!fs::exists(Paths::Tool(tool))) {
            g_suiteSetupError = Paths::Tool(tool) + " is missing: build the Windows configuration";
            return;
        }
    }
    ::testing::AssertionResult up = Prefix::EnsureUp();
    if (!up) {
        g_suiteSetupError = std::string("the Wine prefix is not up: ") + up.message();
        return;
    }

    // A fresh copy of the product for the group.
    KillProcessesNamed("TovrinContentManager.exe");
    std::error_code ec;
    // The product was ended just before, as its files are replaced here. An error is not examined,
    // since the copies overwrite and report on their own.
    fs::remove_all(InstallDirUnix(), ec);
    for (const char* file : {"TovrinContentManager.exe", "KVERROR.dll"}) {
        ::testing::AssertionResult copied =
            CopyIntoPrefix(Paths::DistDir() + "/" + file, std::string(kInstallDir) + "\\" + file);
        if (!copied) {
            g_suiteSetupError = std::string(copied.message()) + " (run make dist)";
            return;
        }
    }
}

void WineTest::SetUp()
{
    if (!g_suiteSetupError.empty()) {
        // After this fatal failure the framework does not run the test body, but TearDown still
        // runs.
        GTEST_FAIL() << g_suiteSetupError;
    }
}

void WineTest::TearDown()
{
    // Backwards, so that the service tracked last, which may build on earlier ones, is stopped
    // first.
    for (auto name = m_services.rbegin(); name != m_services.rend(); ++name) {
        SvcResult query = svcctl::Query(*name);
        if (!query.ok || !query.status) {
            continue;  // already gone
        }
        if (query.status->state != kStopped) {
            svcctl::Stop(*name);
            SvcResult stopped = svcctl::Wait(*name, kStopped, 30s);
            // A stop that takes longer than 30 seconds ends in a kill. The pid was read before the
            // stop, and 0 leaves nothing to kill. The shorter wait afterwards lets the service
            // manager notice the end before the delete.
            if (!stopped.ok && query.status->pid != 0) {
                KillProcess(query.status->pid);
                svcctl::Wait(*name, kStopped, 10s);
            }
        }
        svcctl::Delete(*name);
    }
    m_services.clear();
    // Follows the services, so that those running under one of these names had their chance to
    // stop in order.
    for (const std::string& exe : m_processNames) {
        KillProcessesNamed(exe);
    }
}

std::string WineTest::ProductExe()
{
    return std::string(kInstallDir) + "\\TovrinContentManager.exe";
}

std::string WineTest::InstallDirUnix()
{
    return Paths::UnixPathOf(kInstallDir);
}

SvcResult WineTest::CreateService(const std::string& name, const std::string& binPath)
{
    SvcResult created = svcctl::Create(name, binPath);
    // If the create failed, perhaps because the name was taken, the service is not this test's to
    // delete.
    if (created.ok) {
        TrackService(name);
    }
    return created;
}

void WineTest::TrackService(const std::string& name)
{
    // Keeps the place of the first mention, which decides the order of stopping, and spares
    // TearDown a second round for the same name.
    if (std::find(m_services.begin(), m_services.end(), name) == m_services.end()) {
        m_services.push_back(name);
    }
}

void WineTest::TrackProcessName(const std::string& exe)
{
    m_processNames.insert(exe);
}

}  // namespace wine
