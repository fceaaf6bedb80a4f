#pragma once
// One position of the search tree, kept small (32 bytes): a tree holds
// thousands of nodes per game, and the descent reads every child of every
// node it passes.

#include <cstdint>
#include <memory>
#include <span>

#include "random.h"
#include "types.h"

namespace self_play {

struct Node {
private:
    // First, so that the fields pack into 32 bytes.
    std::unique_ptr<Node[]> children_;

public:
    uint32_t visit_count = 0;  // simulations whose backup passed through the node
    float value_sum = 0.0f;    // sum of the backed-up values for the parent's `player`
    float prior = 0.0f;        // probability of `tile` at the parent
    uint32_t tile = 0;         // the tile that leads from the parent to this node (below 2^32: dim <= 46340)
    uint8_t player = 0;        // the player to move here; set on expansion

private:
    uint32_t child_count_ = 0;

public:
    Node() = default;
    Node(polycorn::Tile tile, float prior) : prior(prior), tile(static_cast<uint32_t>(tile)) {}

    // The expanded moves, all created at once when the node is expanded, in
    // an order shuffled at that moment. The order is the one in which the
    // search, the noise and the policy records meet them.
    std::span<Node> children() { return {children_.get(), child_count_}; }
    std::span<const Node> children() const { return {children_.get(), child_count_}; }

    // Q: value_sum / visit_count, and 0 while unvisited.
    float mean_value() const { return visit_count == 0 ? 0.0f : value_sum / static_cast<float>(visit_count); }
    // The child reached by tile, or null.
    Node* child(polycorn::Tile tile);

    // Records the player to move and adds one child for every tile whose prior
    // is above 0 (NaN included in "not above"), in the order given (ascending
    // tiles), then shuffles them.
    void expand(polycorn::Player player_to_move, std::span<const polycorn::Tile> tiles, std::span<const float> priors,
                Rng& rng);
};

}  // namespace self_play
