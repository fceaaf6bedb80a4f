/*
 * Limits by the clock how often signal handlers run, and turns a handler's exception into a C++
 * one.
 */
#include "interrupt.h"

#include "py_error.h"

namespace self_play {

void InterruptCheck::check_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < kInterval) return;
    last_check_ = now;
    if (PyErr_CheckSignals() < 0) throw PropagatedError{PyError::fetch()};
}

}  // namespace self_play
