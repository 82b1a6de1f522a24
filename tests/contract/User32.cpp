// user32: wsprintfA's conversions, and its output at and past its limit.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

std::string Wsprintf(Fixture&)
{
    std::string out;
    // The lengths stand on both sides of the limit of 1024 bytes with the terminator: 1023
    // characters just fit, 1024 are one too many.
    for (size_t length : {1022u, 1023u, 1024u, 1025u, 2000u}) {
        const std::string text(length, 'p');
        // The '#' filling shows which bytes were left untouched. At 4100 bytes the buffer would
        // hold even the 2000 characters uncut, so a missing limit would show in the result instead
        // of overrunning the buffer.
        std::vector<char> buffer(4100, '#');
        const int ret = wsprintfA(buffer.data(), "%s", text.c_str());
        size_t written = 0;
        while (written < buffer.size() && buffer[written] == 'p') {
            written++;
        }
        // For 1024 characters the expected text is ret=1023 text=1023 then=NUL next="#": the
        // terminator lies at index 1023 and index 1024 is untouched. Wine differs only in
        // returning 1024.
        out += (out.empty() ? "" : "; ") + Num(length) + ": ret=" + Num(ret) +
               " text=" + Num(written) + " then=" +
               (buffer[written] == '\0' ? "NUL"
                                        : Bytes(reinterpret_cast<BYTE*>(&buffer[written]), 1)) +
               " next=" + Bytes(reinterpret_cast<BYTE*>(&buffer[written + 1]), 1);
    }
    return out;
}

// Each format with its arguments; the text written and the count returned.
std::string Conversions(Fixture&)
{
    char out[1100];
    std::string text;
    // The call to wsprintfA is an argument of note, so it has finished before the body runs and
    // out already holds its text.
    auto note = [&](const char* format, int ret) {
        text += (text.empty() ? "" : "; ") + Quoted(format) + ": " + Num(ret) + " " + Quoted(out);
    };
    note("%lu", wsprintfA(out, "%lu", static_cast<DWORD>(0xFFFFFFFFu)));
    note("%ld %d", wsprintfA(out, "%ld %d", static_cast<LONG>(-1), -2));
    note("%8.8lX", wsprintfA(out, "%8.8lX", static_cast<DWORD>(255)));
    note("%lx %#x", wsprintfA(out, "%lx %#x", static_cast<DWORD>(255), 255u));
    note("[%-5i][%05d]", wsprintfA(out, "[%-5i][%05d]", 7, 42));
    note("%s\\%s", wsprintfA(out, "%s\\%s", "C:\\Perl\\bin", "perl.exe"));
    // Precision cuts "abcdef" to "abc", width 5 pads it to "  abc", and a null string prints as
    // "(null)": 3 + 1 + 5 + 1 + 6 = 16. The cast makes sure a pointer is passed through the
    // variable arguments, where a bare NULL might be an integer.
    note("%.3s|%5.3s|%s",
         wsprintfA(out, "%.3s|%5.3s|%s", "abcdef", "abcdef", static_cast<const char*>(NULL)));
    note("%c %u%%", wsprintfA(out, "%c %u%%", 'x', 100u));
    return text;
}

}  // namespace

std::vector<Case> User32Cases()
{
    return {
        {"wsprintfA at and past 1024 bytes", Mark::WineDifference, Wsprintf,
         "1022: ret=1022 text=1022 then=NUL next=\"#\"; 1023: ret=1023 text=1023 then=NUL "
         "next=\"#\"; 1024: ret=1023 text=1023 then=NUL next=\"#\"; 1025: ret=1023 text=1023 "
         "then=NUL next=\"#\"; 2000: ret=1023 text=1023 then=NUL next=\"#\"",
         "1022: ret=1022 text=1022 then=NUL next=\"#\"; 1023: ret=1024 text=1023 then=NUL "
         "next=\"#\"; 1024: ret=1024 text=1023 then=NUL next=\"#\"; 1025: ret=1024 text=1023 "
         "then=NUL next=\"#\"; 2000: ret=1024 text=1023 then=NUL next=\"#\"",
         "wsprintfA's page: the number of characters stored, not counting the terminating null"},
        {"wsprintfA's conversions", Mark::None, Conversions,
         "\"%lu\": 10 \"4294967295\"; \"%ld %d\": 5 \"-1 -2\"; \"%8.8lX\": 8 \"000000FF\"; \"%lx "
         "%#x\": 7 \"ff 0xff\"; \"[%-5i][%05d]\": 14 \"[7    ][00042]\"; \"%s\\\\%s\": 20 "
         "\"C:\\\\Perl\\\\bin\\\\perl.exe\"; \"%.3s|%5.3s|%s\": 16 \"abc|  abc|(null)\"; \"%c "
         "%u%%\": 6 \"x 100%\"",
         nullptr, ""},
    };
}

}  // namespace contract
