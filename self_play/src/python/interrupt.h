#pragma once
// Lets Python's signal handlers run during long stretches of C++ work.

#include <chrono>
#include <cstdint>

namespace self_play {

// Python runs its signal handlers (Ctrl-C's KeyboardInterrupt among them)
// only between steps of Python code, so a loop that makes no Python call
// would never see a signal. poll(), called once per unit of work, runs the
// pending handlers every kInterval or so; an exception a handler raises
// leaves as PropagatedError and ends the call after the usual cleanup. Needs
// the interpreter lock; only the main thread runs handlers, elsewhere the
// check does nothing.
class InterruptCheck {
public:
    void poll() {
        if (++polls_ % kPollsPerClockRead == 0) check_if_due();
    }

private:
    static constexpr uint32_t kPollsPerClockRead = 16;
    static constexpr std::chrono::microseconds kInterval{200};

    void check_if_due();

    uint32_t polls_ = 0;
    std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
};

}  // namespace self_play
