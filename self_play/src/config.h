#pragma once
// The settings of one call, read from the attributes of a Python object.

#include <cstdint>
#include <variant>

#include "py_error.h"

namespace self_play {

struct Config {
    uint64_t dim = 0;            // board side
    uint64_t rep = 0;            // network-input layout, a polycorn::Layout number
    uint64_t sims_per_move = 0;  // search simulations before every tile
    uint64_t sample_moves = 0;   // tiles 1 .. sample_moves - 1 are sampled by visits
    float c_base = 0.0f;
    float c_init = 0.0f;
    float dirichlet_alpha = 0.0f;
    float exploration_fraction = 0.0f;
};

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
