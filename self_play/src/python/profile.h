#pragma once
// Optional timing of where a call spends its time, for the self-play benchmark.
// Built only with POLYCORN_SELF_PLAY_PROFILE defined (the CMake option of the
// same name); otherwise every part of it compiles to nothing.

#include <chrono>
#include <cstdint>

namespace self_play::profile {

#ifdef POLYCORN_SELF_PLAY_PROFILE

struct Totals {
    uint64_t call_ns = 0;    // the whole exported call
    uint64_t encode_ns = 0;  // get_game_state of every request
    uint64_t build_ns = 0;   // turning the encoding into the request's Python objects
    uint64_t host_ns = 0;    // inside the host's put and recv
    uint64_t requests = 0;
};

Totals& totals();
// One line with the totals of the call that began at start to standard
// error, then zeroes them.
void report(std::chrono::steady_clock::time_point start);

class Timer {
public:
    explicit Timer(uint64_t& slot) : slot_(slot), start_(std::chrono::steady_clock::now()) {}
    ~Timer() {
        slot_ += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
    }

private:
    uint64_t& slot_;
    std::chrono::steady_clock::time_point start_;
};

#define SELF_PLAY_TIME(field) ::self_play::profile::Timer self_play_timer_##field(::self_play::profile::totals().field)
#define SELF_PLAY_COUNT(field) (++::self_play::profile::totals().field)
#define SELF_PLAY_START(name) const auto name = std::chrono::steady_clock::now()
#define SELF_PLAY_REPORT(name) ::self_play::profile::report(name)

#else

#define SELF_PLAY_TIME(field) ((void)0)
#define SELF_PLAY_COUNT(field) ((void)0)
#define SELF_PLAY_START(name) ((void)0)
#define SELF_PLAY_REPORT(name) ((void)0)

#endif

}  // namespace self_play::profile
