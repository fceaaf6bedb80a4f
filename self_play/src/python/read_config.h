#pragma once
// Reading the settings from the attributes of a Python object.

#include <variant>

#include "config.h"
#include "py_error.h"

namespace self_play {

// Reads dim, rep, sims_per_move, sample_moves, c_base, c_init, dirichlet_alpha
// and exploration_fraction, in that order, by plain attribute access. Stops at
// the first failure and returns its error: the attribute access's own, or a
// TypeError "failed to extract field Config.<name>" caused by the conversion's.
// Integers go through the unsigned 64-bit index conversion, floats through the
// float conversion and are then rounded to 32 bits.
std::variant<Config, PyError> read_config(PyObject* object);

// The double rounded to the nearest float; beyond the float range, an infinity.
float narrow_to_float(double value);

}  // namespace self_play
