// The two control managers a test can run its service under, as a test parameter: documented
// Windows', which refuses every control until the service has reported SERVICE_RUNNING, and
// Wine's (World::BehaveAsWine), which passes a stop on while the service still starts and calls
// the handler on a control thread of its own.
#ifndef TOVRIN_TESTS_UNIT_WORLD_CONTROLMANAGER_H
#define TOVRIN_TESTS_UNIT_WORLD_CONTROLMANAGER_H

#include <gtest/gtest.h>

#include <string>

#include "World.h"

namespace unittest {

enum class ControlManager { Windows, Wine };

inline bool IsWine(ControlManager cm)
{
    return cm == ControlManager::Wine;
}

// A world whose control manager is `cm`'s.
inline void UseControlManager(sim::World& world, ControlManager cm)
{
    world.BehaveAsWine(IsWine(cm));
}

inline auto EachControlManager()
{
    return ::testing::Values(ControlManager::Windows, ControlManager::Wine);
}

// The case name: "Windows" or "Wine".
inline std::string ControlManagerName(const ::testing::TestParamInfo<ControlManager>& info)
{
    return IsWine(info.param) ? "Wine" : "Windows";
}

}  // namespace unittest

#endif  // TOVRIN_TESTS_UNIT_WORLD_CONTROLMANAGER_H
