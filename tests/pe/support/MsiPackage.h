// The installer packages as msitools reads them back: their tables, summary and files.
#ifndef TOVRIN_TESTS_PE_MSIPACKAGE_H
#define TOVRIN_TESTS_PE_MSIPACKAGE_H

#include <map>
#include <string>
#include <vector>

namespace pe {

// One row of a table, by column name; a null cell is an empty text.
using MsiRow = std::map<std::string, std::string>;

struct MsiTable {
    std::vector<std::string> columns;
    std::vector<MsiRow> rows;
    bool read = false;  // false when msiinfo could not export the table
};

// The package of `make dist`, and the two the tests build besides it.
std::string DistPackage();     // dist/TovrinContentManager-<version>.msi
std::string UpgradePackage();  // the next version
std::string RebuildPackage();  // a second build of dist/'s version
// The folder the next version's package is built from: dist/'s files, the executable with bytes
// appended after its image.
std::string UpgradeFilesDir();

// `msiinfo export <msi> <table>`, parsed.
MsiTable ReadTable(const std::string& msi, const std::string& table);
// The names of the package's tables (`msiinfo tables`).
std::vector<std::string> TableNames(const std::string& msi);
// `msiinfo suminfo`: "Title: ..." lines by their name.
std::map<std::string, std::string> SummaryInfo(const std::string& msi);
// A Property table value; empty when there is no such property.
std::string Property(const std::string& msi, const std::string& name);
// The rows of `table` whose `column` holds `value`.
std::vector<MsiRow> RowsWhere(const MsiTable& table, const std::string& column,
                              const std::string& value);
// Extracts the package's files into `folder` (msiextract); false when it fails.
bool ExtractFiles(const std::string& msi, const std::string& folder);
// Runs one SQL statement on the package (msibuild -q); false when it fails.
bool ChangePackage(const std::string& msi, const std::string& sql);

// What installer/check.sh, the build's read-back of the tables, says of a package of `version`.
struct ReadBack {
    bool passed = false;
    std::string report;  // its standard output and error
};
ReadBack CheckPackage(const std::string& msi, const std::string& version);

}  // namespace pe

#endif  // TOVRIN_TESTS_PE_MSIPACKAGE_H
