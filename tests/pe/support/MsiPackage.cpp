#include "MsiPackage.h"

#include <cstdio>
#include <sstream>

#include "text_Lines.h"

namespace pe {

namespace {

// A word for the shell: in single quotes, each single quote of the text as '\''.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The standard output of a shell command; empty with `ok` false when it fails.
std::string Output(const std::string& command, bool* ok)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *ok = false;
        return out;
    }
    char buffer[4096];
    size_t count;
    // Reads until the end of the output before pclose, so the command is not cut off while it
    // still has text to write.
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, count);
    }
    *ok = pclose(pipe) == 0;
    return out;
}

using text::Lines;

// Empty cells are kept so that each field stays under its column: "a", tab, tab, "b" gives three
// fields, the middle one empty. An empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // Without a further tab the count is still larger than what is left, and substr cuts it to
        // the rest of the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

}  // namespace

std::string DistPackage()
{
    return std::string(TOVRIN_DIST_DIR) + "/TovrinContentManager-" + TOVRIN_PACKAGE_VERSION +
           ".msi";
}

std::string UpgradePackage()
{
    return std::string(TOVRIN_PACKAGES_DIR) + "/upgrade.msi";
}

std::string RebuildPackage()
{
    return std::string(TOVRIN_PACKAGES_DIR) + "/rebuild.msi";
}

std::string UpgradeFilesDir()
{
    return std::string(TOVRIN_PACKAGES_DIR) + "/next";
}

MsiTable ReadTable(const std::string& msi, const std::string& table)
{
    MsiTable result;
    bool ok = false;
    std::vector<std::string> lines =
        Lines(Output("msiinfo export " + Quoted(msi) + " " + Quoted(table) + " 2>/dev/null", &ok));
    // The column names, their types, the table's name and keys, then one line per row.
    if (!ok || lines.size() < 3) {
        // The read flag is still false here, which tells a failed export from a table that has
        // columns but no rows.
        return result;
    }
    result.read = true;
    result.columns = Fields(lines[0]);
    for (size_t i = 3; i < lines.size(); i++) {
        std::vector<std::string> fields = Fields(lines[i]);
        MsiRow row;
        for (size_t c = 0; c < result.columns.size(); c++) {
            // A row with fewer fields than columns is filled up with empty texts, so each row has
            // an entry for each column.
            row[result.columns[c]] = c < fields.size() ? fields[c] : "";
        }
        result.rows.push_back(row);
    }
    return result;
}

std::vector<std::string> TableNames(const std::string& msi)
{
    bool ok = false;
    std::vector<std::string> names;
    for (const std::string& line : Lines(Output("msiinfo tables " + Quoted(msi), &ok))) {
        if (!line.empty()) {
            names.push_back(line);
        }
    }
    return names;
}

std::map<std::string, std::string> SummaryInfo(const std::string& msi)
{
    bool ok = false;
    std::map<std::string, std::string> info;
    for (const std::string& line : Lines(Output("msiinfo suminfo " + Quoted(msi), &ok))) {
        // Splits at the first ": " only, so "Title: A: B" gives the name "Title" and the value "A:
        // B".
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            info[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return info;
}

std::string Property(const std::string& msi, const std::string& name)
{
    std::vector<MsiRow> rows = RowsWhere(ReadTable(msi, "Property"), "Property", name);
    // The first match wins. A property with an empty value looks the same to the caller as a
    // missing one.
    return rows.empty() ? "" : rows[0]["Value"];
}

std::vector<MsiRow> RowsWhere(const MsiTable& table, const std::string& column,
                              const std::string& value)
{
    std::vector<MsiRow> rows;
    for (const MsiRow& row : table.rows) {
        auto cell = row.find(column);
        // A row without the column is no match, even when the value looked for is empty.
        if (cell != row.end() && cell->second == value) {
            rows.push_back(row);
        }
    }
    return rows;
}

bool ExtractFiles(const std::string& msi, const std::string& folder)
{
    bool ok = false;
    // Error text joins the captured output, which is dropped; only the exit status counts.
    Output("msiextract -C " + Quoted(folder) + " " + Quoted(msi) + " 2>&1", &ok);
    return ok;
}

bool ChangePackage(const std::string& msi, const std::string& sql)
{
    bool ok = false;
    Output("msibuild " + Quoted(msi) + " -q " + Quoted(sql) + " 2>&1", &ok);
    return ok;
}

ReadBack CheckPackage(const std::string& msi, const std::string& version)
{
    ReadBack result;
    result.report = Output(std::string(TOVRIN_SOURCE_DIR) + "/installer/check.sh " + Quoted(msi) +
                               " " + Quoted(version) + " 2>&1",
                           &result.passed);
    return result;
}

}  // namespace pe
