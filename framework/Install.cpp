// Installation and the command line: "-v", "-i" and "-u".
#include "NTService.h"

BOOL CNTService::ProcessCommandLine(int /*argc*/, char** /*argv*/)
{
    return FALSE;
}

BOOL CNTService::CheckInstalled()
{
    return FALSE;
}

BOOL CNTService::InstallService()
{
    return FALSE;
}

BOOL CNTService::RemoveService()
{
    return FALSE;
}
