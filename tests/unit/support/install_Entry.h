// The service entry that an installation of the product leaves in the services database, for
// the tests that start from an installed service, and what the switches print.
#ifndef TOVRIN_TESTS_INSTALL_ENTRY_H
#define TOVRIN_TESTS_INSTALL_ENTRY_H

#include <windows.h>

#include <string>

#include "World.h"
#include "product_Facts.h"

namespace installtest {

// Where the tests' executable lies, as GetModuleFileNameA gives it.
inline const std::string kExePath = "C:\\Program Files\\Tovrin\\" + std::string(product::kExeName);

// The entry "-i" creates for the executable at `exePath` (stored quoted).
inline sim::ServiceEntry InstalledEntry(const std::string& exePath)
{
    sim::ServiceEntry e;
    e.name = product::kServiceName;
    e.displayName = product::kDisplayName;
    e.desiredAccess = SERVICE_ALL_ACCESS;
    e.serviceType = SERVICE_WIN32_OWN_PROCESS;
    e.startType = SERVICE_AUTO_START;
    e.errorControl = SERVICE_ERROR_NORMAL;
    e.binaryPath = "\"" + exePath + "\"";
    return e;
}

// What "-v" prints, for the service installed or not.
inline std::string VersionOutput(bool installed)
{
    return product::kVersionLine + "\n" +
           (installed ? product::kInstalledLine : product::kNotInstalledLine) + "\n";
}

// The line a switch prints on standard error when `fn` failed with `error`.
inline std::string ErrorOutput(const std::string& fn, unsigned long error)
{
    return product::FailureLine(fn, error) + "\n";
}

}  // namespace installtest

#endif  // TOVRIN_TESTS_INSTALL_ENTRY_H
