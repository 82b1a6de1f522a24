// The logs the tools write: the stand-in interpreter's and the error-report library's.
#include "WineHarness.h"

#include "HarnessInternal.h"
#include "perllog.h"

namespace wine {

using namespace detail;

// ---- The stand-in interpreter's log ---------------------------------------------------------

// Through tools/programs/perllog.h, the log's one reader.
std::vector<FakePerlRecord> ParseFakePerlLog(const std::string& text)
{
    std::vector<FakePerlRecord> records;
    const char* at = text.data();
    PERLLOG_RECORD r;
    // PerlLogNext moves the pointer on past each record it returns and ends the loop when no
    // complete one is left.
    while (PerlLogNext(&at, text.data() + text.size(), &r)) {
        FakePerlRecord record;
        record.pid = static_cast<uint32_t>(r.ulPid);
        record.commandLine.assign(r.pszCmdLine != nullptr ? r.pszCmdLine : "", r.cchCmdLine);
        record.cwd.assign(r.pszCwd != nullptr ? r.pszCwd : "", r.cchCwd);
        // A null title stays nullopt, which keeps it apart from a title that is present but empty.
        if (r.pszTitle != nullptr) {
            record.title = std::string(r.pszTitle, r.cchTitle);
        }
        records.push_back(record);
    }
    return records;
}

std::vector<FakePerlRecord> ReadFakePerlLog(const std::string& winPath)
{
    // A path off the C: drive gives an empty Unix path, which ReadFile cannot open, so the result
    // is no records.
    return ParseFakePerlLog(ReadFile(Paths::UnixPathOf(winPath)));
}

// ---- The error-report library's log ---------------------------------------------------------

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm": digits where the form has them, its separators elsewhere.
bool IsLogTime(const std::string& text)
{
    const std::string form = "0000-00-00 00:00:00.000";
    if (text.size() != form.size()) {
        return false;
    }
    for (size_t i = 0; i < form.size(); i++) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '0' in the form asks for any digit and every other character for itself. Only the
        // shape is checked: "9999-99-99 99:99:99.999" passes.
        if (form[i] == '0' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// The value is written even when the answer is false: "12x" stores 12 and returns false. An empty
// field needs its own test, as strtol stops at its end just as it does after a good number.
bool IsDecimal(const std::string& field, long* value)
{
    char* stop = nullptr;
    *value = std::strtol(field.c_str(), &stop, 10);
    return !field.empty() && *stop == '\0';
}

}  // namespace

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
        // The CR is remembered before it is dropped, because a line ended by LF alone must not
        // count as well formed.
        bool crlf = !report.line.empty() && report.line.back() == '\r';
        if (crlf) {
            report.line.pop_back();
        }
        at = end + 1;

        std::vector<std::string> fields;
        size_t from = 0;
        // Cuts at the first six tabs: time, pid, source, code, level and count. What follows is
        // the message, in which further tabs are kept.
        for (int i = 0; i < 6; i++) {
            size_t tab = report.line.find('\t', from);
            if (tab == std::string::npos) {
                break;
            }
            fields.push_back(report.line.substr(from, tab - from));
            from = tab + 1;
        }
        // A line with fewer tabs is still reported, with only its text set and wellFormed false,
        // so that a caller can see it.
        if (fields.size() == 6) {
            report.message = report.line.substr(from);
            report.time = fields[0];
            report.source = fields[2];
            long pid = 0;
            bool numbers = IsDecimal(fields[1], &pid) && pid > 0;
            report.pid = static_cast<unsigned long>(pid);
            long* targets[] = {&report.code, &report.level, &report.count};
            for (int i = 0; i < 3; i++) {
                // IsDecimal stands before the && so that each target is filled even after an
                // earlier field has failed.
                numbers = IsDecimal(fields[i + 3], targets[i]) && numbers;
            }
            report.wellFormed = crlf && numbers && IsLogTime(report.time);
        }
        reports.push_back(report);
    }
    return reports;
}

std::vector<KVErrorReport> ReadKVErrorLog(const std::string& winPath)
{
    return ParseKVErrorLog(ReadFile(Paths::UnixPathOf(winPath)));
}

}  // namespace wine
