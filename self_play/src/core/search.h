#pragma once
// The pieces of the tree search: the settings, the exploration score, the
// child selection, the backup and the root noise.

#include <cstdint>
#include <span>

#include "answer.h"
#include "config.h"
#include "node.h"
#include "random.h"

namespace self_play {

struct SearchSettings {
    uint64_t simulations = 0;
    float c_base = 0.0f;
    float c_init = 0.0f;
    float dirichlet_alpha = 0.0f;
    float exploration_fraction = 0.0f;
    bool noise = true;  // Dirichlet noise on the root's priors
    // Leaves handed out at once, each descent under the virtual loss of those
    // before it; 1 is the plain search, one leaf answered before the next descent.
    uint32_t leaves = 1;
};

// The most leaves one search hands out at once.
inline constexpr uint32_t kMostLeavesPerGame = 64;

SearchSettings search_settings(const Config& config, bool noise);

// One node of a simulation's path and the player who chose its tile: the
// player to move at its parent (unused for the root).
struct PathStep {
    uint32_t node;
    uint32_t mover;
};

// The exploration score of a child under a parent whose exploration factor is C.
float ucb_score(float c, const Node& child);
// The index of node's child with the best score (the last one met among
// equals). When every score is NaN, the child of tile 0, and a stop when
// there is none.
uint32_t select_child(Tree& tree, const Node& node, float c_base, float c_init);
// Adds one visit to every node of the path (root first) and, to every node
// below the root, the value of its mover.
void backup(Tree& tree, std::span<const PathStep> path, const ValueVector& values);
// Mixes symmetric Dirichlet noise into the priors of the root's children.
void add_exploration_noise(Tree& tree, float dirichlet_alpha, float exploration_fraction, Rng& rng);

}  // namespace self_play
