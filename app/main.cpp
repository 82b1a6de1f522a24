// The process entry: one service object for the whole run.
#include <windows.h>

#include "SdrService.h"

int main(int argc, char** argv)
{
    CSdrService service;
    if (!service.ProcessCommandLine(argc, argv)) {
        service.StartDispatcher();
    }
    return (int)service.m_status.dwWin32ExitCode;
}
