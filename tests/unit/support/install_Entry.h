// The service entry that an installation of the product leaves in the services database, for
// the tests that start from an installed service.
#ifndef TOVRIN_TESTS_INSTALL_ENTRY_H
#define TOVRIN_TESTS_INSTALL_ENTRY_H

#include <windows.h>

#include <string>

#include "World.h"

namespace installtest {

inline constexpr const char* kServiceName = "Tovrin Content Manager";

// The entry "-i" creates for the executable at `exePath` (stored quoted).
inline sim::ServiceEntry InstalledEntry(const std::string& exePath)
{
    sim::ServiceEntry e;
    e.name = kServiceName;
    e.displayName = kServiceName;
    e.desiredAccess = SERVICE_ALL_ACCESS;
    e.serviceType = SERVICE_WIN32_OWN_PROCESS;
    e.startType = SERVICE_AUTO_START;
    e.errorControl = SERVICE_ERROR_NORMAL;
    e.binaryPath = "\"" + exePath + "\"";
    return e;
}

}  // namespace installtest

#endif  // TOVRIN_TESTS_INSTALL_ENTRY_H
