// Where the tests find the operator's documents: the deployment guide, whose command blocks
// marked to run on Wine the end-to-end tests run as written, and the documents whose words the
// failing-call table quotes. Paths are relative to the source tree.
#ifndef TOVRIN_TESTS_DOCS_PATHS_H
#define TOVRIN_TESTS_DOCS_PATHS_H

#include <string>

namespace docs {

inline constexpr char kDeploying[] = "docs/deploying.md";
inline constexpr char kReference[] = "docs/reference.md";
inline constexpr char kTroubleshooting[] = "docs/troubleshooting.md";

// The documents an administrator reads for what the service does and how its failures show.
inline constexpr const char* kOperators[] = {kDeploying, kReference, kTroubleshooting};

inline std::string InSource(const char* document)
{
    return std::string(TOVRIN_SOURCE_DIR) + "/" + document;
}

}  // namespace docs

#endif  // TOVRIN_TESTS_DOCS_PATHS_H
