// kernel32: the ANSI code page and the conversions between it and UTF-16: best fit and its
// refusal for letters code page 1252 lacks, the way back, and UTF-8's own rules.
#include <string>
#include <vector>

#include "Cases.h"

namespace contract {
namespace {

// One letter to the ANSI code page, with best fit and without: the bytes and the used flag.
std::string ToAnsi(const WCHAR* text, int cch, UINT cp, DWORD flags, bool askUsed)
{
    char out[16] = {0};
    BOOL used = 2;
    SetLastError(0);
    const int ret =
        WideCharToMultiByte(cp, flags, text, cch, out, sizeof out, NULL, askUsed ? &used : NULL);
    std::string result = "ret=" + Num(ret);
    if (ret == 0) {
        return result + " err=" + Err();
    }
    result += " " + Bytes(reinterpret_cast<BYTE*>(out), static_cast<DWORD>(ret));
    if (askUsed) {
        result += " used=" + Num(used);
    }
    return result;
}

std::string BestFit1252(Fixture&)
{
    // l with a stroke, s with a cedilla, dotless i, Cyrillic Pe, e acute, the euro sign.
    const WCHAR letters[][2] = {{0x0142, 0}, {0x015F, 0}, {0x0131, 0},
                                {0x041F, 0}, {0x00E9, 0}, {0x20AC, 0}};
    std::string out = "ACP " + Num(GetACP());
    for (const WCHAR* letter : letters) {
        out += "; U+" + Num(letter[0]) + ": " + ToAnsi(letter, 1, 1252, 0, true) + " / " +
               ToAnsi(letter, 1, 1252, WC_NO_BEST_FIT_CHARS, true);
    }
    return out;
}

std::string Back1252(Fixture&)
{
    const char bytes[] = "\xE9\x80\x81?";
    WCHAR out[8] = {0};
    const int ret = MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, bytes, 4, out, 8);
    std::string text = "ret=" + Num(ret);
    for (int i = 0; i < ret; i++) {
        text += " " + Num(out[i]);
    }
    return text;
}

std::string Utf8Rules(Fixture&)
{
    const WCHAR lone[] = {'T', 0xD800, 0};
    const WCHAR plain[] = {'T', 0x0142, 0};
    return "lone strict: " + ToAnsi(lone, 2, CP_UTF8, WC_ERR_INVALID_CHARS, false) +
           "; lone: " + ToAnsi(lone, 2, CP_UTF8, 0, false) +
           "; strict: " + ToAnsi(plain, 2, CP_UTF8, WC_ERR_INVALID_CHARS, false) +
           "; no best fit: " + ToAnsi(plain, 2, CP_UTF8, WC_NO_BEST_FIT_CHARS, false);
}

}  // namespace

std::vector<Case> CodePageCases()
{
    return {
        {"WideCharToMultiByte to 1252 with and without best fit", Mark::None, BestFit1252,
         "ACP 1252; U+322: ret=1 \"l\" used=0 / ret=1 \"?\" used=1; U+351: ret=1 \"s\" used=0 / "
         "ret=1 \"?\" used=1; U+305: ret=1 \"i\" used=0 / ret=1 \"?\" used=1; U+1055: ret=1 \"?\" "
         "used=1 / ret=1 \"?\" used=1; U+233: ret=1 \"\\xE9\" used=0 / ret=1 \"\\xE9\" used=0; "
         "U+8364: ret=1 \"\\x80\" used=0 / ret=1 \"\\x80\" used=0",
         nullptr, "the Wine tests pin the prefix's locale, so its code page is 1252"},
        {"MultiByteToWideChar from 1252", Mark::None, Back1252, "ret=4 233 8364 129 63", nullptr,
         ""},
        {"WideCharToMultiByte to UTF-8: an unpaired surrogate and the flags it takes",
         Mark::WineDifference, Utf8Rules,
         "lone strict: ret=0 err=1113; lone: ret=4 \"T\\xEF\\xBF\\xBD\"; strict: ret=3 "
         "\"T\\xC5\\x82\"; no best fit: ret=0 err=1004",
         "lone strict: ret=0 err=1113; lone: ret=4 \"T\\xEF\\xBF\\xBD\"; strict: ret=3 "
         "\"T\\xC5\\x82\"; no best fit: ret=3 \"T\\xC5\\x82\"",
         "the reference page: for UTF-8 dwFlags must be 0 or WC_ERR_INVALID_CHARS, else "
         "ERROR_INVALID_FLAGS; Wine takes WC_NO_BEST_FIT_CHARS",
         false},
    };
}

}  // namespace contract
