// The configuration load from the registry.
#include "SdrService.h"

BOOL CSdrService::OnInit()
{
    return TRUE;
}
