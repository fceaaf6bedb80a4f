#pragma once
// SelfPlayEngine, the module's class that plays many games at once and hands
// out their positions in batches.

#include "py_ref.h"

namespace self_play {

// The class, readied once per process; null with the error set when that fails.
PyObject* engine_type();

}  // namespace self_play
