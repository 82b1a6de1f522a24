// Where the PE checks find the Windows product that "make dist" built.
#ifndef TOVRIN_TESTS_PE_DISTFILES_H
#define TOVRIN_TESTS_PE_DISTFILES_H

#include <string>

namespace pe {

inline std::string DistExe()
{
    return std::string(TOVRIN_DIST_DIR) + "/TovrinContentManager.exe";
}

inline std::string DistDll()
{
    return std::string(TOVRIN_DIST_DIR) + "/KVERROR.dll";
}

}  // namespace pe

#endif  // TOVRIN_TESTS_PE_DISTFILES_H
