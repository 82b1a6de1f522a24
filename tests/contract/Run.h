// The kit's two runs of a table of cases: each case in a fresh fixture of its own, its verdict,
// one short line per case, the whole table into a file when one is named, the summary, and the
// exit code (1 a disagreement, 2 a setup that could not complete, 3 the whole life refused, 0
// otherwise; see Main.cpp). `only`, when not empty, keeps the cases whose name holds it.
#ifndef TOVRIN_TESTS_CONTRACT_RUN_H
#define TOVRIN_TESTS_CONTRACT_RUN_H

#include <string>
#include <vector>

#include "Contract.h"

namespace contract {

#ifndef _WIN32
// The simulator's side (the native build only): each case against its built-in expectation and,
// with `winePath` (the results of the Win32 run on Wine), against what Wine gave.
int RunSimulated(const std::vector<Case>& cases, const std::string& only,
                 const std::string& winePath, const std::string& tablePath);
#endif
// The real platform's side: each case against what the simulator answers (built in), after the
// wait for the control manager to settle; on Win32 the service's whole life after them, unless
// `only` is given (`lifeOnly`: the whole life alone). `resultsPath`: one "case<TAB>result" line
// per case.
int RunReal(const std::vector<Case>& cases, const std::string& only, bool lifeOnly,
            const std::string& resultsPath, const std::string& tablePath);

}  // namespace contract

#endif  // TOVRIN_TESTS_CONTRACT_RUN_H
