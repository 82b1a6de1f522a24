// user32: wsprintfA at and past its output limit.
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

std::string Wsprintf(Fixture&)
{
    std::string out;
    for (size_t length : {1022u, 1023u, 1024u, 1025u, 2000u}) {
        const std::string text(length, 'p');
        std::vector<char> buffer(4100, '#');
        const int ret = wsprintfA(buffer.data(), "%s", text.c_str());
        size_t written = 0;
        while (written < buffer.size() && buffer[written] == 'p') {
            written++;
        }
        out += (out.empty() ? "" : "; ") + Num(length) + ": ret=" + Num(ret) +
               " text=" + Num(written) + " then=" +
               (buffer[written] == '\0' ? "NUL"
                                        : Bytes(reinterpret_cast<BYTE*>(&buffer[written]), 1)) +
               " next=" + Bytes(reinterpret_cast<BYTE*>(&buffer[written + 1]), 1);
    }
    return out;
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
    };
}

}  // namespace contract
