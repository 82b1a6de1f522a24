// The suite's program: the case runner and its table, and the probe's modes.
//
//   contract [--case TEXT] [--results FILE] [--table FILE] [--wine FILE]
//   contract probe-service <scenario>      (as the control manager starts the probe)
//   contract probe-child <mode>            (as a case starts its child or helper)
//
// It prints one short line per case, its verdict and its name, and a summary; --table writes
// the whole table beside it, with every case's texts. On Win32 (Wine or Windows) that table
// reads: case, expected, this machine, agree; --results writes one "case<TAB>result" line per
// case. On the simulator it reads: case, simulated, expected, agree; with --wine (the results
// of the Win32 run on Wine): case, simulated, Wine, agree. A case whose setup could not
// complete (its probe did not start within kSetupWaitMs) is a setup failure, not a
// disagreement. The exit code is 1 when any case disagrees, 2 when none does but a setup
// failed, and 0 otherwise.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <string>

#include "Contract.h"

namespace contract {
namespace {

#ifdef _WIN32
constexpr bool kSimulated = false;
#else
constexpr bool kSimulated = true;
#endif

std::string RunCase(const Case& c, bool wineSetting)
{
    try {
        std::unique_ptr<Fixture> fx = MakeFixture(wineSetting);
        return c.run(*fx);
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
}

struct Row {
    std::string name, first, second, verdict;
    std::string word;  // the verdict in a word or two, for the short line
};

bool IsSetupFailure(const std::string& result)
{
    return result.rfind("setup: ", 0) == 0;
}

// The short lines on standard output, the whole table into `tablePath` when it is given, and
// the summary; the exit code.
int Report(const char* title, const char* firstColumn, const char* secondColumn,
           const std::vector<Row>& rows, const std::string& tablePath)
{
    int disagree = 0, setup = 0;
    std::printf("%s\n\n", title);
    for (const Row& r : rows) {
        std::printf("  %-16s %s\n", r.word.c_str(), r.name.c_str());
        disagree += r.word == "NO" ? 1 : 0;
        setup += r.word == "setup failed" ? 1 : 0;
    }
    if (!tablePath.empty()) {
        std::FILE* table = std::fopen(tablePath.c_str(), "wb");
        if (table != nullptr) {
            std::fprintf(table, "%s\n\n| case | %s | %s | agree |\n|---|---|---|---|\n", title,
                         firstColumn, secondColumn);
            for (const Row& r : rows) {
                std::fprintf(table, "| %s | %s | %s | %s |\n", r.name.c_str(), r.first.c_str(),
                             r.second.c_str(), r.verdict.c_str());
            }
            std::fclose(table);
            std::printf("\nthe whole table, with every case's texts: %s\n", tablePath.c_str());
        } else {
            std::printf("\ncannot write the table to %s\n", tablePath.c_str());
        }
    }
    std::printf("\n%d of %zu cases disagree; %d could not be set up (a setup waits up to %lu s "
                "for the probe service to start)\n",
                disagree, rows.size(), setup, static_cast<unsigned long>(kSetupWaitMs / 1000));
    std::fflush(stdout);
    return disagree > 0 ? 1 : setup > 0 ? 2 : 0;
}

// The short verdict of a row from its long one.
std::string Word(const std::string& verdict)
{
    for (const char* word : {"NO", "setup failed", "not observable", "undocumented",
                             "Wine difference", "yes (undocumented)", "yes (Wine difference)"}) {
        if (verdict.rfind(word, 0) == 0) {
            return std::string(word).rfind("yes (", 0) == 0 ? "yes" : word;
        }
    }
    return verdict.rfind("yes", 0) == 0 ? "yes" : verdict;
}

std::map<std::string, std::string> ReadResults(const std::string& path)
{
    std::map<std::string, std::string> results;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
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

// The simulator's side: each case against its built-in expectation and, with --wine, against
// what Wine gave.
int RunSimulated(const std::string& only, const std::string& winePath,
                 const std::string& tablePath)
{
    const bool joined = !winePath.empty();
    const std::map<std::string, std::string> wine =
        joined ? ReadResults(winePath) : std::map<std::string, std::string>();
    if (joined && wine.empty()) {
        std::printf("no Wine results in %s\n", winePath.c_str());
        return 1;
    }
    std::vector<Row> rows;
    for (const Case& c : Cases()) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        const std::string sim = RunCase(c, false);
        const bool twice = c.mark == Mark::WineDifference && c.wineModelled;
        const std::string simWine = twice ? RunCase(c, true) : sim;
        const std::string wineExpected = c.wine != nullptr ? c.wine : c.expected;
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
            ok = ok && it != wine.end() && it->second == (twice ? simWine : wineExpected);
        }
        if (!ok && joined && IsSetupFailure(row.second)) {
            row.verdict = "setup failed on Wine";
        } else if (!ok) {
            row.verdict = "NO";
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

// The real platform's side: each case against what the simulator answers (built in).
int RunReal(const std::string& only, const std::string& resultsPath,
            const std::string& tablePath)
{
    std::string version;
    const bool wine = OnWine(&version);
    // A machine that has just started may still be starting its automatic services, and the
    // control manager then locks its database: the cases wait until it has settled.
    std::printf("waiting until no service is starting or stopping (at most %lu s)... ",
                static_cast<unsigned long>(kSettleWaitMs / 1000));
    std::fflush(stdout);
    DWORD waited = 0;
    std::string pending;
    if (SettleControlManager(kSettleWaitMs, &waited, &pending)) {
        std::printf("settled after %.1f s\n\n", waited / 1000.0);
    } else {
        std::printf("still pending: %s; the cases run all the same\n\n",
                    pending.empty() ? "(the control manager cannot be asked)" : pending.c_str());
    }
    std::FILE* results = resultsPath.empty() ? nullptr : std::fopen(resultsPath.c_str(), "wb");
    std::vector<Row> rows;
    for (const Case& c : Cases()) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        Row row{c.name, c.expected, "", "", ""};
        if (c.mark == Mark::NotObservable) {
            row.second = "not observable";
            row.verdict = std::string("not observable (") + c.note + ")";
        } else {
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
            std::fprintf(results, "%s\t%s\n", c.name, row.second.c_str());
        }
        rows.push_back(row);
    }
    if (results != nullptr) {
        std::fclose(results);
    }
    const std::string title =
        "The contract suite on " + (wine ? "Wine " + version : std::string("Windows"));
    return Report(title.c_str(), "expected", "this machine", rows, tablePath);
}

}  // namespace
}  // namespace contract

int main(int argc, char** argv)
{
    using namespace contract;
    if (argc >= 2 && std::strcmp(argv[1], "probe-service") == 0) {
        return ProbeServiceMain(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "probe-child") == 0) {
        return ProbeChildMain(argc, argv);
    }
    std::string only, results, table, wine;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--case") {
            only = argv[i + 1];
        } else if (option == "--results") {
            results = argv[i + 1];
        } else if (option == "--table") {
            table = argv[i + 1];
        } else if (option == "--wine" && kSimulated) {
            wine = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: contract [--case TEXT] [--results FILE] [--table FILE]%s\n",
                         kSimulated ? " [--wine FILE]" : "");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "contract: every option takes a value\n");
        return 2;
    }
    return kSimulated ? RunSimulated(only, wine, table) : RunReal(only, results, table);
}
