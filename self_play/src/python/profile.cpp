/*
 * Gathers timing counters per thread and prints them as one line, in profiling builds only. Since
 * the totals are thread-local, concurrent calls on different threads need no lock.
 */
#include "profile.h"

#ifdef POLYCORN_SELF_PLAY_PROFILE

#include <cinttypes>
#include <cstdio>

namespace self_play::profile {

Totals& totals() {
    thread_local Totals t;
    return t;
}

void report(std::chrono::steady_clock::time_point start) {
    Totals& t = totals();
    t.call_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    std::fprintf(stderr,
                 "polycorn_self_play profile: call_ns=%" PRIu64 " encode_ns=%" PRIu64 " build_ns=%" PRIu64
                 " host_ns=%" PRIu64 " requests=%" PRIu64 "\n",
                 t.call_ns, t.encode_ns, t.build_ns, t.host_ns, t.requests);
    std::fflush(stderr);
    // Zeroed so that the thread's next report starts from nothing.
    t = Totals{};
}

}  // namespace self_play::profile

#endif
