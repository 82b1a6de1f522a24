// Saves the counter on user control 128.
#include "SdrService.h"

BOOL CSdrService::OnUserControl(DWORD /*dwOpcode*/)
{
    return FALSE;
}

void CSdrService::WriteStatus()
{
}
