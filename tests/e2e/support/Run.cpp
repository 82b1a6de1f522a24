// Running programs: Unix commands with Wine's environment, Windows programs through the
// runner that reads their whole exit code, and runs traced for their events.
#include "WineHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "HarnessInternal.h"

namespace wine {

using namespace detail;

namespace {

// Runs in the child between fork and exec. Where close_range is absent or fails, descriptors are
// closed one by one up to the process's limit, or up to 65536 when that limit is unknown or
// larger: a limit of 1024 closes first to 1023.
void CloseDescriptorsFrom(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0u, 0) == 0) {
        return;
    }
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (max > 0 && max < 65536 ? max : 65536); fd++) {
        close(fd);
    }
}

}  // namespace

// A fresh file for a command's captured output, in the worker's folder: in the build tree
// whatever the test program's TMPDIR, and not in Wine's TMPDIR, which a boot empties.
std::string detail::TempFile(const char* tag)
{
    std::error_code ec;
    const fs::path folder = fs::path(Paths::WorkerDir()) / "capture";
    fs::create_directories(folder, ec);
    std::string pattern = (folder / (std::string("capture-") + tag + "-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkstemp writes the unique letters over the X's in place, so it needs a writable buffer with
    // a terminating null. Unique names also let several threads capture at once.
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        return std::string();
    }
    // Only the name is needed, as whoever writes the output opens the file again by its path.
    close(fd);
    return name.data();
}

// ---- Running programs -----------------------------------------------------------------------

std::string ProcessResult::Describe() const
{
    std::ostringstream os;
    // The timeout comes first because RunUnix leaves signaled false after one, though it killed
    // the child itself.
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

ProcessResult RunUnix(const std::vector<std::string>& argv, const RunOptions& options)
{
    ProcessResult result;
    std::string outPath = options.stdoutPath.empty() ? TempFile("out") : options.stdoutPath;
    std::string errPath = options.stderrPath.empty() ? TempFile("err") : options.stderrPath;
    // exitCode keeps its initial -1 on these early returns, so Succeeded() is false.
    if (argv.empty() || outPath.empty() || errPath.empty()) {
        result.err = "cannot run: no command or no temporary file";
        return result;
    }

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> env = Environment(options);
    // The pointers go into the strings of argv and env, so neither may change or go away before
    // the child has called exec.
    std::vector<char*> argp;
    for (const std::string& arg : argv) {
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
        // Nothing is truncated: a caller's file keeps what it had, and with O_APPEND both streams
        // can share one file without overwriting each other. The files are opened before chdir, so
        // relative paths count from the parent's working directory.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(126);
        }
        // Must follow the dup2 calls, since it also closes the descriptors they copied from; 0, 1
        // and 2 stay open.
        CloseDescriptorsFrom(3);
        if (cwd != nullptr && chdir(cwd) != 0) {
            _exit(126);
        }
        // The command is looked up on this process's own PATH, not the one in envp. exec returns
        // only on failure: 127 then stands for a command that could not be run, 126 for a setup
        // that failed.
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // The child makes the same call. Whichever runs first creates the group, so it exists before
    // the parent may need to kill it; an error here is ignored.
    setpgid(pid, pid);

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    for (;;) {
        // Polls without blocking so that the deadline can be checked every 5 ms or so. Only the
        // child itself is waited for, and a process it leaves running does not hold up the result.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            // The negative id reaches the whole group, and the second call covers the child should
            // the group not exist. The blocking waitpid then reaps it. A process that moved to
            // another group is not reached.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!result.timedOut) {
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else {
            result.signaled = true;
        }
    }

    // Only files made here are read and deleted; a caller's own file stays and the matching string
    // in the result is left empty.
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
    const std::string codeFile = TempFile("exitcode");
    const std::string windowsProgram =
        !program.empty() && program[0] == '/' ? Paths::WinPathOf(program) : program;
    std::vector<std::string> argv = {"wine", Paths::Tool("exitcode"), Paths::WinPathOf(codeFile),
                                     windowsProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = RunUnix(argv, options);
    std::ifstream in(codeFile);
    std::string tag;
    unsigned long code = 0;
    // The code from the file replaces the one RunUnix took from Wine: "EXIT 256" gives 256, where
    // the low 8 bits alone would give 0. "ERROR 2" gives 2 and a line in err. After a timeout a
    // code may still be set, but Succeeded() stays false.
    if (in >> tag >> code && (tag == "EXIT" || tag == "ERROR")) {
        result.exitCode = static_cast<int>(static_cast<uint32_t>(code));
        if (tag == "ERROR") {
            result.err += "exitcode: the program could not be started (error " +
                          std::to_string(code) + ")\n";
        }
    } else if (!result.timedOut && !result.signaled) {
        // Without a code, Wine's own status, perhaps 0, must not pass for the program's, so it
        // becomes -1.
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
    size_t at = 0;
    for (int field = 0; field < 2; field++) {
        size_t start = at;
        while (at < line.size() && std::isxdigit(static_cast<unsigned char>(line[at]))) {
            at++;
        }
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
    // Works on a copy and overrides any WINEDEBUG the caller chose. The trace is taken from the
    // captured stderr, so with stderrPath set there is none to read and events come out empty.
    RunOptions traced = options;
    traced.winedebug = kTracedDebug;
    TracedRun result;
    result.run = RunWine(program, args, traced);

    // Each line keeps its own line end, so that what the program wrote comes back byte for byte.
    std::string trace;
    std::string rest;
    const std::string& err = result.run.err;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // For "ab\ncd" the pieces are 0 to 3, line end included, and 3 to 5; a last line without a
        // line end is kept too.
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        (IsWineDebugLine(line) ? trace : rest) += line;
        at = end;
    }
    result.run.err = rest;
    result.events = ParseEventTrace(trace);
    return result;
}

}  // namespace wine
