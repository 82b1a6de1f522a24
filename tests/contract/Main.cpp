// The suite's program: the case runner and its table, and the probe's modes.
//
//   contract [--case TEXT] [--results FILE] [--wine FILE]
//   contract probe-service <scenario>      (as the control manager starts the probe)
//   contract probe-child stay|exit         (Win32: as a case starts its child)
//
// On Win32 (Wine or Windows) the table reads: case, expected, this machine, agree; --results
// writes one "case<TAB>result" line per case. On the simulator it reads: case, simulated,
// expected, agree; with --wine (the results of the Win32 run on Wine) it reads: case,
// simulated, Wine, agree. The exit code is 1 when any row disagrees.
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
};

void PrintTable(const char* title, const char* firstColumn, const char* secondColumn,
                const std::vector<Row>& rows)
{
    std::printf("%s\n\n| case | %s | %s | agree |\n|---|---|---|---|\n", title, firstColumn,
                secondColumn);
    for (const Row& r : rows) {
        std::printf("| %s | %s | %s | %s |\n", r.name.c_str(), r.first.c_str(), r.second.c_str(),
                    r.verdict.c_str());
    }
    std::fflush(stdout);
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
int RunSimulated(const std::string& only, const std::string& winePath)
{
    const bool joined = !winePath.empty();
    const std::map<std::string, std::string> wine =
        joined ? ReadResults(winePath) : std::map<std::string, std::string>();
    if (joined && wine.empty()) {
        std::printf("no Wine results in %s\n", winePath.c_str());
        return 1;
    }
    std::vector<Row> rows;
    int failures = 0;
    for (const Case& c : Cases()) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        const std::string sim = RunCase(c, false);
        const bool twice = c.mark == Mark::WineDifference && c.wineModelled;
        const std::string simWine = twice ? RunCase(c, true) : sim;
        const std::string wineExpected = c.wine != nullptr ? c.wine : c.expected;
        bool ok = sim == c.expected && (!twice || simWine == wineExpected);
        Row row{c.name, sim, "", ""};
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
        if (!ok) {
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
        failures += ok ? 0 : 1;
        rows.push_back(row);
    }
    PrintTable(joined ? "The contract suite: the simulator against Wine"
                      : "The contract suite on the simulator",
               "simulated", joined ? "Wine" : "expected", rows);
    std::printf("\n%d of %zu cases disagree\n", failures, rows.size());
    return failures == 0 ? 0 : 1;
}

// The real platform's side: each case against what the simulator answers (built in).
int RunReal(const std::string& only, const std::string& resultsPath)
{
    std::string version;
    const bool wine = OnWine(&version);
    std::FILE* results = resultsPath.empty() ? nullptr : std::fopen(resultsPath.c_str(), "wb");
    std::vector<Row> rows;
    int failures = 0;
    for (const Case& c : Cases()) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        Row row{c.name, c.expected, "", ""};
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
                   : "NO";
            failures += ok ? 0 : 1;
        }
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
    PrintTable(title.c_str(), "expected", "this machine", rows);
    std::printf("\n%d of %zu cases disagree\n", failures, rows.size());
    return failures == 0 ? 0 : 1;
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
    std::string only, results, wine;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--case") {
            only = argv[i + 1];
        } else if (option == "--results") {
            results = argv[i + 1];
        } else if (option == "--wine" && kSimulated) {
            wine = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: contract [--case TEXT] [--results FILE]%s\n",
                         kSimulated ? " [--wine FILE]" : "");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "contract: every option takes a value\n");
        return 2;
    }
    return kSimulated ? RunSimulated(only, wine) : RunReal(only, results);
}
