#pragma once
// The settings of one call (or of one engine), as read from a Python object's
// attributes by read_config.

#include <cstdint>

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

}  // namespace self_play
