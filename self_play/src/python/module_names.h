#pragma once
// The names the module serves beside its three functions: the SelfPlayEngine
// class, the constants of the network's input and output, and input_shape.

#include "py_ref.h"

namespace self_play {

// Adds the module's __getattr__, through which these names are served: they
// stay out of the module's dict, dir() and __all__, which list the three
// functions. False with the error set when that fails.
bool add_module_names(PyObject* module);

}  // namespace self_play
