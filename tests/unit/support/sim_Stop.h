// A stop sent as a controller sends it. ControlService refuses every control while the service
// is still starting (ERROR_SERVICE_CANNOT_ACCEPT_CTRL, documented Windows; Wine passes a stop
// on), so a controller tries again until the control manager takes it: in deterministic mode
// the clock moves on 100 ms between tries, in free-running mode the test waits 1 ms (the
// service's start takes microseconds there).
#ifndef TOVRIN_TESTS_SIM_STOP_H
#define TOVRIN_TESTS_SIM_STOP_H

#include <windows.h>

#include <chrono>
#include <thread>

#include "World.h"

namespace simtest {

// ControlService's last answer: 0 once the stop was passed on.
inline DWORD StopWhenAccepted(sim::World& world, DWORD maxMs = 30000)
{
    const bool deterministic = world.GetMode() == sim::Mode::Deterministic;
    for (DWORD waited = 0;; waited += deterministic ? 100 : 1) {
        const DWORD error = world.SendControl(SERVICE_CONTROL_STOP);
        if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || waited >= maxMs) {
            return error;
        }
        if (deterministic) {
            world.AdvanceClock(100);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace simtest

#endif  // TOVRIN_TESTS_SIM_STOP_H
