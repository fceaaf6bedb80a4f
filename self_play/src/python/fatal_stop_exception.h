#pragma once
// The module's fatal-stop exception type.

#include <string>

#include "py_ref.h"

namespace self_play {

// The type, derived directly from BaseException so that `except Exception`
// does not swallow it; created on first use and kept for the life of the
// process. It is no attribute of the module, yet its instances survive
// pickling (a worker process hands them to its parent): they are rebuilt by a
// helper that sys.modules holds under "polycorn_self_play._fatal_stop", put
// there by every import. Borrowed; null with an exception pending on failure.
PyObject* prepare_fatal_stop();

// Writes one diagnostic line naming the message to standard error and sets
// the fatal-stop exception carrying it (any pending exception is dropped).
// Needs prepare_fatal_stop to have succeeded.
void raise_fatal_stop(const std::string& message);

}  // namespace self_play
