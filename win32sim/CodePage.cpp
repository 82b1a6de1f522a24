// kernel32: the active ANSI code page and the conversions between it and UTF-16. Two code
// pages are modelled, as Windows converts them where the product can tell:
//   1252  Western European: ASCII, the 32 letters and signs at 0x80 to 0x9F, Latin-1 above;
//         a letter it lacks becomes its best-fit look-alike (the ones in the table below) or
//         the default character '?', and WC_NO_BEST_FIT_CHARS leaves out the look-alikes;
//   65001 UTF-8: every letter has a form; an unpaired surrogate becomes U+FFFD, or fails the
//         call under WC_ERR_INVALID_CHARS. The call takes no other flag (ERROR_INVALID_FLAGS)
//         and, as the reference page says, no lpUsedDefaultChar (ERROR_INVALID_PARAMETER;
//         Windows 10 1709 on and Wine accept one).
// The ANSI calls of the registry and GetModuleFileNameA convert with best fit, as Windows and
// Wine do.
#include <cstring>

#include "Internal.h"

namespace sim {
namespace detail {

namespace {

// 0x80 to 0x9F of code page 1252; the five bytes it leaves undefined map to the C1 controls.
const char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Best-fit look-alikes of code page 1252 for letters it lacks (a part of Windows' table).
const struct {
    char16_t from;
    char to;
} k1252BestFit[] = {
    {0x0141, 'L'}, {0x0142, 'l'}, {0x015E, 'S'}, {0x015F, 's'}, {0x0130, 'I'}, {0x0131, 'i'},
    {0x011E, 'G'}, {0x011F, 'g'}, {0x0106, 'C'}, {0x0107, 'c'}, {0x015A, 'S'}, {0x015B, 's'},
    {0x0143, 'N'}, {0x0144, 'n'}, {0x0104, 'A'}, {0x0105, 'a'}, {0x0118, 'E'}, {0x0119, 'e'},
    {0x017B, 'Z'}, {0x017C, 'z'}, {0x0179, 'Z'}, {0x017A, 'z'},
};

// The first half of a surrogate pair; it stands for a letter only when an IsLow unit follows
// directly.
bool IsHigh(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLow(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// One code point of a 1252 text, or -1 when the code page has no byte for it.
int Byte1252(char32_t c)
{
    // ASCII and 0xA0 to 0xFF have the same number in Unicode and in 1252; only 0x80 to 0x9F needs
    // the table. U+20AC sits at index 0 and gives 0x80.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<int>(c);
    }
    for (int i = 0; i < 32; i++) {
        if (k1252High[i] == c) {
            return 0x80 + i;
        }
    }
    return -1;
}

// Appends one code point in one to four bytes; U+20AC gives E2 82 AC. Surrogates are not checked
// here, so a caller has to replace or reject them first, as ToAnsi does.
void PutUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void PutUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // Taking off 0x10000 leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, so 0xD83D
        // and then 0xDE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

}  // namespace

// CP_ACP is not accepted here, so callers must first turn it into the active code page.
bool KnownCodePage(UINT cp)
{
    return cp == 1252 || cp == CP_UTF8;
}

// Converts unit by unit, joining pairs on the way. bestFit matters only for 1252 and strict only
// for UTF-8. Any cp other than CP_UTF8 is treated as 1252, so callers check KnownCodePage first.
Converted ToAnsi(UINT cp, const std::u16string& text, bool bestFit, bool strict)
{
    Converted r;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        bool unpaired = false;
        if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
            // Undoes the split of PutUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra step of i keeps the low half from being read again as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (IsHigh(text[i]) || IsLow(text[i])) {
            unpaired = true;
        }
        if (cp == CP_UTF8) {
            if (unpaired) {
                if (strict) {
                    // The bytes gathered so far stay in r, so a caller must look at invalid before
                    // using them.
                    r.invalid = true;
                    return r;
                }
                c = 0xFFFD;
            }
            PutUtf8(r.bytes, c);
            continue;
        }
        // A pair has been joined by now, so a letter beyond U+FFFF costs one '?' and not two.
        int b = unpaired ? -1 : Byte1252(c);
        if (b < 0 && bestFit) {
            for (const auto& fit : k1252BestFit) {
                if (fit.from == c) {
                    b = static_cast<unsigned char>(fit.to);
                }
            }
        }
        // Only '?' counts as a default character. U+0141 with bestFit gives 'L' and leaves
        // usedDefault alone; without bestFit it gives '?' and sets it.
        if (b < 0) {
            b = '?';
            r.usedDefault = true;
        }
        r.bytes += static_cast<char>(b);
    }
    return r;
}

// Converts the whole input even when parts are malformed; invalid, which may be null, is set to
// true then but not cleared otherwise, so the caller initialises it. In 1252 every byte has a
// character, and the flag stays untouched.
std::u16string FromAnsi(UINT cp, const std::string& bytes, bool* invalid)
{
    std::u16string out;
    for (size_t i = 0; i < bytes.size(); i++) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (cp != CP_UTF8) {
            out += b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : static_cast<char16_t>(b);
            continue;
        }
        // n is the number of continuation bytes the lead byte calls for; -1 marks a byte that
        // cannot start a sequence, such as a stray 0x82.
        int n = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
        char32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
        // A sequence cut off by the end of the input fails here, before its missing bytes are
        // read.
        bool ok = n >= 0 && i + n < bytes.size();
        for (int k = 1; ok && k <= n; k++) {
            const unsigned char f = static_cast<unsigned char>(bytes[i + k]);
            ok = (f & 0xC0) == 0x80;
            c = (c << 6) | (f & 0x3F);
        }
        const char32_t least[] = {0, 0x80, 0x800, 0x10000};
        // The lower bound refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two
        // bytes must reach. When n is -1, ok is already false and least is not indexed.
        ok = ok && c >= least[n] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!ok) {
            if (invalid != nullptr) {
                *invalid = true;
            }
            // Only the lead byte is used up, and the next one is tried as a new start: E2 82 41
            // gives U+FFFD, U+FFFD, 'A'.
            out += static_cast<char16_t>(0xFFFD);
            continue;
        }
        i += n;
        PutUtf16(out, c);
    }
    return out;
}

// Loss goes unreported: whether '?' or U+FFFD stood in for something is dropped with the rest of
// the Converted.
std::string BestFitAnsi(UINT cp, const std::u16string& text)
{
    return ToAnsi(cp, text, true, false).bytes;
}

// Terminators inside the data are converted like other characters, so the two zero bytes that end
// a UTF-16 string become one.
std::vector<BYTE> AnsiBytesOf(UINT cp, const std::vector<BYTE>& utf16)
{
    const std::string ansi = BestFitAnsi(cp, Utf16Text(utf16));
    return std::vector<BYTE>(ansi.begin(), ansi.end());
}

// Low byte first, as Windows stores UTF-16: U+20AC becomes AC 20. No terminator is added.
std::vector<BYTE> Utf16Bytes(const std::u16string& text)
{
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// The reverse of Utf16Bytes; an odd byte at the end is dropped.
std::u16string Utf16Text(const std::vector<BYTE>& bytes)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    }
    return text;
}

}  // namespace detail

using namespace detail;

void World::SetCodePage(UINT cp)
{
    Locked l;
    if (!KnownCodePage(cp)) {
        Fatal("code page %u is not modelled (1252 and 65001 are)", cp);
    }
    l.w.acp = cp;
    // What was stored in Unicode reads anew through the ANSI calls.
    if (l.w.modulePathW) {
        l.w.modulePath = BestFitAnsi(cp, *l.w.modulePathW);
    }
    // Each value is rebuilt from its wide form and not from its present ANSI bytes, so letters
    // lost under 1252 come back on a change to 65001. Values without a wide form keep their bytes.
    // The std::function type lets the lambda call itself for the subkeys.
    std::function<void(Key*)> visit = [&](Key* key) {
        for (auto& value : key->values) {
            if (value.second.wide) {
                value.second.data = AnsiBytesOf(cp, *value.second.wide);
            }
        }
        for (auto& sub : key->subkeys) {
            visit(sub.get());
        }
    };
    for (auto& root : l.w.roots) {
        visit(root.get());
    }
}

UINT World::CodePage() const
{
    Locked l;
    return l.w.acp;
}

// Does not fail: an unpaired surrogate comes out as U+FFFD, which lets the call record show any
// text.
std::string Utf8Of(const std::u16string& text)
{
    return ToAnsi(CP_UTF8, text, false, false).bytes;
}

}  // namespace sim

using namespace sim::detail;

UINT WINAPI GetACP(void)
{
    ApiCall call("GetACP");
    call.Begin({});
    // Read after Begin, which may park the thread at a breakpoint, so a code page set in the
    // meantime is the one reported.
    const UINT cp = call.w.acp;
    call.Result(Num(cp));
    call.Leave();
    call.After();
    return cp;
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar)
{
    std::u16string in;
    if (lpWideCharStr != nullptr && cchWideChar < 0) {
        // A negative count means the text ends at its terminator, which is converted and counted
        // too: "A" with -1 gives 2. With a positive count no terminator is added.
        in.assign(lpWideCharStr);
        in += u'\0';
    } else if (lpWideCharStr != nullptr && cchWideChar > 0) {
        in.assign(lpWideCharStr, static_cast<size_t>(cchWideChar));
    }
    ApiCall call("WideCharToMultiByte");
    sim::World::Impl& w = call.w;
    call.Begin({Num(CodePage), Num(dwFlags), Quote(sim::Utf8Of(in)), SNum(cchWideChar),
                Ptr(lpMultiByteStr), SNum(cbMultiByte), Ptr(lpDefaultChar),
                Ptr(lpUsedDefaultChar)});
    const UINT cp = CodePage == CP_ACP ? w.acp : CodePage;
    DWORD error = 0;
    Converted r;
    // The order decides which error is seen: a planned failure comes before the checks of the
    // arguments, and for UTF-8 a bad flag comes before a default character pointer.
    if (call.Planned(&error)) {
    } else if (!KnownCodePage(cp) || lpWideCharStr == nullptr || cchWideChar == 0 ||
               cbMultiByte < 0 || (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
        error = ERROR_INVALID_PARAMETER;
    } else if (cp == CP_UTF8 && (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
        error = ERROR_INVALID_FLAGS;
    } else if (cp == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
        error = ERROR_INVALID_PARAMETER;
    } else if (cp != CP_UTF8 && (dwFlags & ~static_cast<DWORD>(WC_NO_BEST_FIT_CHARS)) != 0) {
        error = ERROR_INVALID_FLAGS;
    } else {
        r = ToAnsi(cp, in, (dwFlags & WC_NO_BEST_FIT_CHARS) == 0,
                   (dwFlags & WC_ERR_INVALID_CHARS) != 0);
        if (r.invalid) {
            // With cbMultiByte 0 the call only measures, so the size is not checked. Otherwise an
            // exact fit passes, and one byte too many fails with nothing written.
            error = ERROR_NO_UNICODE_TRANSLATION;
        } else if (cbMultiByte != 0 && r.bytes.size() > static_cast<size_t>(cbMultiByte)) {
            error = ERROR_INSUFFICIENT_BUFFER;
        }
    }
    if (error != 0) {
        call.Result("0");
        call.Leave();
        // Set before After, so that a thread parked at the exit breakpoint already has its error.
        t_lastError = error;
        call.After();
        return 0;
    }
    const int result = static_cast<int>(r.bytes.size());
    call.Result(SNum(result));
    call.Leave();
    // The outputs are filled before After, so they are complete when an exit breakpoint parks the
    // thread.
    if (cbMultiByte != 0) {
        std::memcpy(lpMultiByteStr, r.bytes.data(), r.bytes.size());
    }
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = r.usedDefault ? TRUE : FALSE;
    }
    call.After();
    return result;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    std::string in;
    // The same counting rule as in WideCharToMultiByte: a negative count takes in the terminator,
    // a positive one takes exactly that many bytes, zeros included.
    if (lpMultiByteStr != nullptr && cbMultiByte < 0) {
        in.assign(lpMultiByteStr);
        in += '\0';
    } else if (lpMultiByteStr != nullptr && cbMultiByte > 0) {
        in.assign(lpMultiByteStr, static_cast<size_t>(cbMultiByte));
    }
    ApiCall call("MultiByteToWideChar");
    sim::World::Impl& w = call.w;
    call.Begin({Num(CodePage), Num(dwFlags), Quote(in), SNum(cbMultiByte), Ptr(lpWideCharStr),
                SNum(cchWideChar)});
    const UINT cp = CodePage == CP_ACP ? w.acp : CodePage;
    DWORD error = 0;
    std::u16string out;
    if (call.Planned(&error)) {
    } else if (!KnownCodePage(cp) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
               cchWideChar < 0 || (lpWideCharStr == nullptr && cchWideChar != 0)) {
        error = ERROR_INVALID_PARAMETER;
    } else if ((dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        error = ERROR_INVALID_FLAGS;
    } else {
        bool invalid = false;
        out = FromAnsi(cp, in, &invalid);
        // Without the flag, malformed input is no error and the U+FFFD marks are handed to the
        // caller.
        if (invalid && (dwFlags & MB_ERR_INVALID_CHARS) != 0) {
            error = ERROR_NO_UNICODE_TRANSLATION;
        } else if (cchWideChar != 0 && out.size() > static_cast<size_t>(cchWideChar)) {
            error = ERROR_INSUFFICIENT_BUFFER;
        }
    }
    if (error != 0) {
        call.Result("0");
        call.Leave();
        t_lastError = error;
        call.After();
        return 0;
    }
    // Counted in UTF-16 units and not letters: the four bytes F0 9F 98 80 give 2. The copy below
    // needs the size in bytes, hence the factor there.
    const int result = static_cast<int>(out.size());
    call.Result(SNum(result));
    call.Leave();
    if (cchWideChar != 0) {
        std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(char16_t));
    }
    call.After();
    return result;
}
