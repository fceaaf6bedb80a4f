#pragma once
// The tile played after a search, from the root's visit counts.

#include <cstdint>
#include <utility>
#include <vector>

#include "node.h"
#include "random.h"

namespace self_play {

// (tile, visit count) for every child of a root, in the children's order.
using VisitDist = std::vector<std::pair<polycorn::Tile, uint32_t>>;

// The tile to play: sampled in proportion to the visits while move_number
// (1-based) is below sample_moves, else the most visited (the last among equals).
polycorn::Tile choose_move(const VisitDist& visit_dist, uint64_t move_number, uint64_t sample_moves, Rng& rng);

// The visit distribution of the root's children; an empty one stops the call.
void visit_distribution(const Tree& tree, VisitDist& out);

}  // namespace self_play
