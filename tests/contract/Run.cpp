// The kit's runs: each case in a fresh fixture of its own, its verdict, the short lines and the
// table, and the exit code (see Main.cpp). The simulator's side is left out of the Windows
// program, which never runs it: its reading of a file alone would double the program's size.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <string>

#include "Run.h"
#ifdef _WIN32
#include "Life.h"
#endif

namespace contract {
namespace {

// Runs the cases one by one, each in a new fixture, and judges the text a case returns by
// comparing it with the expected one. RunReal does this on the machine itself and can save the
// texts to a file; RunSimulated does it on the simulator and can read that file back to compare
// the two. Both gather rows and hand them to Report, which prints the short lines, writes the
// table and chooses the exit code. An exception derived from std::exception, also one from making
// the fixture, becomes a "failed: " text, so it shows as a disagreement and the remaining cases
// still run.
std::string RunCase(const Case& c, bool wineSetting)
{
    try {
        std::unique_ptr<Fixture> fx = MakeFixture(wineSetting);
        return c.run(*fx);
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
}

// One line of the report. The two middle columns depend on the caller: RunSimulated puts the
// simulator's text first and Wine's or the expected one second, while RunReal puts the expected
// text first and the machine's second.
struct Row {
    std::string name, first, second, verdict;
    std::string word;  // the verdict in a word or two, for the short line
};

// Case functions mark a failed preparation by starting their text with "setup: "; the prefix must
// match exactly, colon and space included.
bool IsSetupFailure(const std::string& result)
{
    return result.rfind("setup: ", 0) == 0;
}

// What the whole-life part gave: its steps as rows, or why it did not run.
struct LifePart {
    bool ran = false;
    // Empty together with ran == false means that the whole-life part was not asked for; Report
    // then says nothing about it and the exit code is not affected.
    std::string refused;
    std::vector<Row> rows;
};

// Compares the short word exactly, so it relies on Word having cut longer verdicts such as "NO
// (expected: ...)" down to "NO".
int Count(const std::vector<Row>& rows, const char* word)
{
    int n = 0;
    for (const Row& r : rows) {
        n += r.word == word ? 1 : 0;
    }
    return n;
}

// Writes a Markdown table. The cells go in unescaped, so a text with a vertical bar or a line
// break would shift the columns.
void WriteRows(std::FILE* table, const char* first, const char* firstColumn,
               const char* secondColumn, const std::vector<Row>& rows)
{
    std::fprintf(table, "| %s | %s | %s | agree |\n|---|---|---|---|\n", first, firstColumn,
                 secondColumn);
    for (const Row& r : rows) {
        std::fprintf(table, "| %s | %s | %s | %s |\n", r.name.c_str(), r.first.c_str(),
                     r.second.c_str(), r.verdict.c_str());
    }
}

// The short lines on standard output, the whole table into `tablePath` when it is given, and
// the summary; the exit code.
int Report(const char* title, const char* firstColumn, const char* secondColumn,
           const std::vector<Row>& rows, const std::string& tablePath,
           const LifePart& life = LifePart())
{
    std::printf("%s\n\n", title);
    for (const Row& r : rows) {
        std::printf("  %-16s %s\n", r.word.c_str(), r.name.c_str());
    }
    if (life.ran) {
        std::printf("\nThe service's whole life, from the copies beside the kit\n\n");
        for (const Row& r : life.rows) {
            std::printf("  %-16s %s\n", r.word.c_str(), r.name.c_str());
        }
    }
    if (!tablePath.empty()) {
        // Binary mode keeps the line ends as single newlines on Windows too.
        std::FILE* table = std::fopen(tablePath.c_str(), "wb");
        if (table != nullptr) {
            std::fprintf(table, "%s\n\n", title);
            WriteRows(table, "case", firstColumn, secondColumn, rows);
            if (life.ran) {
                std::fprintf(table, "\nThe service's whole life\n\n");
                WriteRows(table, "step", "expected", "this machine", life.rows);
            } else if (!life.refused.empty()) {
                std::fprintf(table, "\nThe service's whole life was not checked: %s\n",
                             life.refused.c_str());
            }
            std::fclose(table);
            std::printf("\nthe whole table, with every case's texts: %s\n", tablePath.c_str());
        } else {
            // A table that cannot be written is only reported here; the exit code still tells
            // about the cases alone.
            std::printf("\ncannot write the table to %s\n", tablePath.c_str());
        }
    }
    // The cases and the steps of the service's life are added up for the exit code, while the
    // summary lines below count them apart.
    const int disagree = Count(rows, "NO") + Count(life.rows, "NO");
    const int setup = Count(rows, "setup failed") + Count(life.rows, "setup failed");
    std::printf("\n%d of %zu cases disagree; %d could not be set up (a setup waits up to %lu s "
                "for the probe service to start)\n",
                Count(rows, "NO"), rows.size(), Count(rows, "setup failed"),
                static_cast<unsigned long>(kSetupWaitMs / 1000));
    if (life.ran) {
        std::printf("%d of %zu steps of the service's life disagree; %d could not be set up\n",
                    Count(life.rows, "NO"), life.rows.size(), Count(life.rows, "setup failed"));
    } else if (!life.refused.empty()) {
        std::printf("the service's whole life was not checked (exit code 3): %s\n",
                    life.refused.c_str());
    }
    std::fflush(stdout);
    // The order sets the priority: two disagreements and one failed setup give 1, a failed setup
    // alone gives 2, and 3 is left for a refused whole-life part with nothing else wrong. No rows
    // at all give 0.
    return disagree > 0 ? 1 : setup > 0 ? 2 : !life.refused.empty() ? 3 : 0;
}

// The short verdict of a row from its long one.
std::string Word(const std::string& verdict)
{
    // Matches by prefix and with case, so "not observable" is not taken for "NO". For example
    // "setup failed on Wine" becomes "setup failed", which is the word Count looks for, and "yes
    // (undocumented)" becomes "yes".
    for (const char* word : {"NO", "setup failed", "not observable", "undocumented",
                             "Wine difference", "yes (undocumented)", "yes (Wine difference)"}) {
        if (verdict.rfind(word, 0) == 0) {
            return std::string(word).rfind("yes (", 0) == 0 ? "yes" : word;
        }
    }
    // A verdict that fits none of the words is passed on whole rather than dropped.
    return verdict.rfind("yes", 0) == 0 ? "yes" : verdict;
}

#ifndef _WIN32
// Reads the file RunReal writes: on each line a case name, a tab and the text. The first tab
// divides them, lines without one are skipped, and for a repeated name the last line wins. A file
// that cannot be opened gives an empty map, which RunSimulated reports.
std::map<std::string, std::string> ReadResults(const std::string& path)
{
    std::map<std::string, std::string> results;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Accepts a file whose line ends were turned into CR LF on the way; a CR left in place
        // would make every text differ.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            results[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return results;
}
#endif

}  // namespace

#ifndef _WIN32
// With an empty winePath the simulator is checked against the expected texts; otherwise Wine's
// saved results must agree as well.
int RunSimulated(const std::vector<Case>& cases, const std::string& only,
                 const std::string& winePath, const std::string& tablePath)
{
    const bool joined = !winePath.empty();
    const std::map<std::string, std::string> wine =
        joined ? ReadResults(winePath) : std::map<std::string, std::string>();
    if (joined && wine.empty()) {
        std::printf("no Wine results in %s\n", winePath.c_str());
        return 1;
    }
    std::vector<Row> rows;
    for (const Case& c : cases) {
        // The filter is a plain, case-sensitive search within the case's name.
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        const std::string sim = RunCase(c, false);
        // Only a Wine difference that the simulator models is run a second time with the Wine
        // setting. For the others the simulator has to answer as documented.
        const bool twice = c.mark == Mark::WineDifference && c.wineModelled;
        const std::string simWine = twice ? RunCase(c, true) : sim;
        const std::string wineExpected = c.wine != nullptr ? c.wine : c.expected;
        // With two runs both must hold. Were the terminate-after-end case modelled, the plain run
        // would have to give "ret=0 err=5; exit code: 0" and the Wine setting "ret=1 err=0; exit
        // code: 0".
        bool ok = sim == c.expected && (!twice || simWine == wineExpected);
        Row row{c.name, sim, "", "", ""};
        if (twice) {
            row.first = sim + " (Wine setting: " + simWine + ")";
        }
        if (!joined) {
            row.second = c.expected;
            if (twice) {
                row.second += std::string(" (Wine setting: ") + wineExpected + ")";
            }
        } else if (c.mark == Mark::NotObservable) {
            row.second = "not observable";
        } else {
            auto it = wine.find(c.name);
            row.second = it != wine.end() ? it->second : "(no result)";
            // Adds Wine's saved text to the conditions already met: it must equal the simulator's
            // text under the Wine setting, or the text expected on Wine when there was one run. A
            // case missing from the file counts as a disagreement.
            ok = ok && it != wine.end() && it->second == (twice ? simWine : wineExpected);
        }
        // Comes before the "NO" branch, so a preparation that failed on Wine leads to exit code 2
        // and not to 1.
        if (!ok && joined && IsSetupFailure(row.second)) {
            row.verdict = "setup failed on Wine";
        } else if (!ok) {
            row.verdict = "NO";
            // The expected text is added only when the plain run missed it; in the other cases the
            // two columns already show what differs.
            if (sim != c.expected) {
                row.verdict += std::string(" (expected: ") + c.expected + ")";
            }
        } else if (c.mark == Mark::None) {
            row.verdict = "yes";
        } else {
            row.verdict = MarkName(c.mark);
            if (c.mark == Mark::WineDifference) {
                row.verdict += std::string("; documented Windows: ") + c.expected +
                               (twice ? "; the simulator's Wine setting agrees with Wine"
                                      : "; not modelled: the simulator answers as documented");
            }
            row.verdict += std::string(" (") + c.note + ")";
        }
        row.word = Word(row.verdict);
        rows.push_back(row);
    }
    return Report(joined ? "The contract suite: the simulator against Wine"
                         : "The contract suite on the simulator",
                  "simulated", joined ? "Wine" : "expected", rows, tablePath);
}

#endif

// Checks the machine the program runs on, Windows or Wine. The steps are in a fixed order: the
// folder check, the wait for the control manager, the cases, the service's whole life, and the
// report.
int RunReal(const std::vector<Case>& cases, const std::string& only, bool lifeOnly,
            const std::string& resultsPath, const std::string& tablePath)
{
    std::string version;
    const bool wine = OnWine(&version);
#ifdef _WIN32
    // The probe and the stand-in run from this folder as LocalSystem: nothing runs from a folder
    // that other users may write to.
    char self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(NULL, self, MAX_PATH);
    // A path that may have been cut is replaced by an empty one, so no wrong folder is taken from
    // it.
    const std::string path(self, length < MAX_PATH ? length : 0);
    const std::string folder = path.substr(0, path.rfind('\\'));
    const std::string open = FolderOpenToOthers(folder);
    if (!open.empty()) {
        std::printf("nothing was checked (exit code 3): the kit's folder %s is open to other "
                    "users: %s\n",
                    folder.c_str(), open.c_str());
        return 3;
    }
#endif
    // A machine that has just started may still be starting its automatic services, and the
    // control manager then locks its database: the cases wait until it has settled.
    std::printf("waiting until no service is starting or stopping (at most %lu s)... ",
                static_cast<unsigned long>(kSettleWaitMs / 1000));
    // The line has no newline yet; without the flush it might appear only after the wait it
    // announces.
    std::fflush(stdout);
    DWORD waited = 0;
    std::string pending;
    if (SettleControlManager(kSettleWaitMs, &waited, &pending)) {
        std::printf("settled after %.1f s\n\n", waited / 1000.0);
    } else {
        std::printf("still pending: %s; the cases run all the same\n\n",
                    pending.empty() ? "(the control manager cannot be asked)" : pending.c_str());
    }
    // Stays null when no path is given or the file cannot be opened; the cases then run without
    // saving their texts.
    std::FILE* results = resultsPath.empty() ? nullptr : std::fopen(resultsPath.c_str(), "wb");
    std::vector<Row> rows;
    for (const Case& c : cases) {
        // lifeOnly skips every case, whatever the filter says, and leaves the rows empty.
        if (lifeOnly || (!only.empty() && std::string(c.name).find(only) == std::string::npos)) {
            continue;
        }
        Row row{c.name, c.expected, "", "", ""};
        // Such a case is not run here at all, whereas RunSimulated does run it.
        if (c.mark == Mark::NotObservable) {
            row.second = "not observable";
            row.verdict = std::string("not observable (") + c.note + ")";
        } else {
            // Wine's own text is used only on Wine and only where the case has one; everywhere
            // else the documented text counts.
            const std::string expected = wine && c.wine != nullptr ? c.wine : c.expected;
            row.first = expected;
            row.second = RunCase(c, false);
            const bool ok = row.second == expected;
            row.verdict =
                ok ? (c.mark == Mark::None ? "yes" : "yes (" + std::string(MarkName(c.mark)) + ")")
                : IsSetupFailure(row.second) ? "setup failed"
                                             : "NO";
        }
        row.word = Word(row.verdict);
        if (results != nullptr) {
            // This is the line format ReadResults takes apart, so the two must change together.
            std::fprintf(results, "%s\t%s\n", c.name, row.second.c_str());
        }
        rows.push_back(row);
    }
    if (results != nullptr) {
        std::fclose(results);
    }
    LifePart life;
#ifdef _WIN32
    // A name filter asks for certain cases and so leaves out the service's life, unless lifeOnly
    // is set.
    if (only.empty() || lifeOnly) {
        life.refused = LifeRefusal();
        life.ran = life.refused.empty();
        // RunLife is called only when LifeRefusal gave no reason against it; otherwise the loop
        // goes over an empty list and the reason reaches the report.
        for (const Step& step : life.ran ? RunLife() : std::vector<Step>()) {
            Row row{step.name, step.expected, step.got, step.word, ""};
            row.word = Word(step.word);
            life.rows.push_back(row);
        }
    }
#endif
    const std::string title =
        "The platform cases on " + (wine ? "Wine " + version : std::string("Windows"));
    return Report(title.c_str(), "expected", "this machine", rows, tablePath, life);
}

}  // namespace contract
