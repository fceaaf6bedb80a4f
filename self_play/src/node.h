#pragma once
// One position of the search tree.

#include <cstdint>
#include <vector>

#include "random.h"
#include "types.h"

namespace self_play {

struct Node {
    // The expanded moves, all created at once when the node is expanded and
    // kept in one array, in an order shuffled at that moment. The order is the
    // one in which the search, the noise and the policy records meet them.
    std::vector<Node> children;
    polycorn::Tile tile = 0;   // the tile that leads from the parent to this node
    polycorn::Player player;   // the player to move here; set on expansion
    uint32_t visit_count = 0;  // simulations whose backup passed through the node
    float value_sum = 0.0f;    // sum of the backed-up values for `player`
    float prior = 0.0f;        // probability of `tile` at the parent

    Node() = default;
    Node(polycorn::Tile tile, float prior) : tile(tile), prior(prior) {}

    // Q: value_sum / visit_count, and 0 while unvisited.
    float mean_value() const;
    // The child reached by tile, or null.
    Node* child(polycorn::Tile tile);

    // Records the player to move and adds one child for every tile whose prior
    // is above 0 (NaN included in "not above"), then shuffles them.
    void expand(polycorn::Player player_to_move, const std::vector<float>& priors, Rng& rng);
};

}  // namespace self_play
