// The script supervisor: launches the three scripts and terminates them at stop.
#include "SdrService.h"

void CSdrService::Run()
{
    CNTService::Run();
}

void CSdrService::OnStop()
{
}

void CSdrService::LaunchSdr()
{
}

void CSdrService::LaunchQdaemon()
{
}

void CSdrService::LaunchFtpd()
{
}
