// The kit's program: the platform cases and their table, on Win32 the service's whole life
// after them, and the probe's and the stand-in's modes.
//
//   TovrinCheck [--case TEXT | --life] [--results FILE] [--table FILE] [--wine FILE]
//   TovrinCheck probe-service <scenario>   (as the control manager starts the probe)
//   TovrinCheck probe-child <mode>         (as a case starts its child or helper)
//   perl.exe <script> | --child            (the kit copied as the stand-in interpreter)
//
// It prints one short line per case and per step, its verdict and its name, and a summary;
// --table writes the whole table beside it, with every case's and step's texts. On Win32 (Wine
// or Windows) the cases' table reads: case, expected, this machine, agree, and the steps'
// table: step, expected, this machine, agree; --case runs only the cases whose name holds TEXT,
// --life only the whole life (on Win32); --results writes one "case<TAB>result" line per
// case. On the simulator it reads: case, simulated, expected, agree; with --wine (the results
// of the Win32 run on Wine): case, simulated, Wine, agree; the simulator has no whole life. A
// case or step whose setup could not complete is a setup failure, not a disagreement. The exit
// code is 1 when any case or step disagrees, 2 when none does but a setup failed, 3 when none
// does but the whole life was refused (the service, its package, the product or a Perl
// interpreter is present), and 0 otherwise. From a folder that other users may write to it
// checks nothing and exits with 3.
#include <cstdio>
#include <cstring>
#include <string>

#include "Contract.h"
#include "Run.h"
#ifdef _WIN32
#include "Life.h"
#endif

namespace {

#ifdef _WIN32
constexpr bool kSimulated = false;
#else
constexpr bool kSimulated = true;
#endif

}  // namespace

int main(int argc, char** argv)
{
    using namespace contract;
#ifdef _WIN32
    if (RunsAsStandIn()) {
        return StandInMain(argc, argv);
    }
#endif
    if (argc >= 2 && std::strcmp(argv[1], "probe-service") == 0) {
        return ProbeServiceMain(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "probe-child") == 0) {
        return ProbeChildMain(argc, argv);
    }
    std::string only, results, table, wine;
    bool lifeOnly = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--life" && !kSimulated) {
            lifeOnly = true;
            i--;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "TovrinCheck: %s takes a value\n", option.c_str());
            return 2;
        }
        if (option == "--case") {
            only = argv[i + 1];
        } else if (option == "--results") {
            results = argv[i + 1];
        } else if (option == "--table") {
            table = argv[i + 1];
        } else if (option == "--wine" && kSimulated) {
            wine = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: TovrinCheck [--case TEXT%s] [--results FILE] [--table FILE]%s\n",
                         kSimulated ? "" : " | --life", kSimulated ? " [--wine FILE]" : "");
            return 2;
        }
    }
#ifdef _WIN32
    return RunReal(Cases(), only, lifeOnly, results, table);
#else
    (void)lifeOnly;  // --life is the Windows program's alone
    return RunSimulated(Cases(), only, wine, table);
#endif
}
