// user32: wsprintfA. Its output stops at 1024 bytes with the terminator; its conversions are
// those of printf for the types it knows (s, c, d, i, u, x, X), with the flags "-", "0" and
// "#", a width and a precision. "l" and "h" change nothing: every number is 32 bits.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Internal.h"

using namespace sim::detail;

namespace {

constexpr size_t kLimit = 1024;  // bytes, the terminator included

template <typename T>
void Append(std::string& out, const std::string& directive, T value)
{
    const int n = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (n <= 0) {
        return;
    }
    std::string piece(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&piece[0], piece.size(), directive.c_str(), value);
    piece.resize(static_cast<size_t>(n));
    out += piece;
}

std::string Format(const char* format, va_list ap)
{
    std::string out;
    const char* p = format;
    while (*p != '\0' && out.size() < kLimit) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        p++;
        std::string directive = "%";
        while (*p == '-' || *p == '0' || *p == '#') {
            directive += *p++;
        }
        while (*p >= '0' && *p <= '9') {
            directive += *p++;
        }
        if (*p == '.') {
            directive += *p++;
            while (*p >= '0' && *p <= '9') {
                directive += *p++;
            }
        }
        if (*p == 'l' || *p == 'h') {
            p++;
        }
        const char conversion = *p;
        if (conversion == '\0') {
            break;
        }
        p++;
        switch (conversion) {
            case 'd':
            case 'i':
                Append(out, directive + "d", va_arg(ap, int));
                break;
            case 'u':
                Append(out, directive + "u", va_arg(ap, unsigned int));
                break;
            case 'x':
            case 'X':
                Append(out, directive + conversion, va_arg(ap, unsigned int));
                break;
            case 'c':
                Append(out, directive + "c", va_arg(ap, int));
                break;
            case 's': {
                const char* s = va_arg(ap, const char*);
                Append(out, directive + "s", s != nullptr ? s : "(null)");
                break;
            }
            default:  // "%%" and unknown types: the character itself
                out += conversion;
                break;
        }
    }
    if (out.size() > kLimit - 1) {
        out.resize(kLimit - 1);
    }
    return out;
}

}  // namespace

int WINAPI wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...)
{
    va_list ap;
    va_start(ap, lpFmt);
    std::string text = Format(lpFmt, ap);  // reads the product's arguments
    va_end(ap);
    const std::string format = lpFmt;

    ApiCall call("wsprintfA");
    call.Begin({"&", Quote(format)});
    DWORD error;
    if (call.Planned(&error)) {
        text.clear();
        t_lastError = error;
    }
    // The number of characters stored; Wine answers 1024 for an output that fills the buffer.
    const int result = call.w.wine && text.size() == kLimit - 1 ? static_cast<int>(kLimit)
                                                                : static_cast<int>(text.size());
    call.Arg(0, Quote(text));
    call.Result(SNum(result));
    call.Leave();
    std::memcpy(lpOut, text.data(), text.size());
    lpOut[text.size()] = '\0';
    call.After();
    return result;
}
