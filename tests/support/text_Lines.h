// The lines of a text, for every test helper that reads a program's output or a file line by
// line. Plain C++: the PE tests' package reader and the end-to-end harness both include it.
#ifndef TOVRIN_TESTS_TEXT_LINES_H
#define TOVRIN_TESTS_TEXT_LINES_H

#include <sstream>
#include <string>
#include <vector>

namespace text {

// The lines of a text, each without its line end (LF or CR LF); a last line without a line end
// is a line as well.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace text

#endif  // TOVRIN_TESTS_TEXT_LINES_H
