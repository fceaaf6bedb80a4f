#pragma once
// The network's answer for one position, turned into the priors of the
// position's node and into a value vector over the players.

#include <cstdint>
#include <span>
#include <vector>

#include "game.h"
#include "node.h"
#include "random.h"

namespace self_play {

using polycorn::Game;

// Estimates indexed by absolute player.
using ValueVector = std::vector<float>;

// The raw outputs of the network for one position: policy logits, entry t
// for tile t, and value logits, entry k for player (p + k) mod 4 when p is to move.
struct Logits {
    std::span<const float> policy;
    std::span<const float> values;
};

// Stable softmax: subtracts the maximum (NaN entries are passed over by it),
// exponentiates and divides by the sum taken in index order.
void softmax_in_place(std::span<float> logits);
std::vector<float> softmax(std::vector<float> logits);
// The softmax of the logits at the legal tiles, scattered into an array of
// logits.size() zeros. A legal tile beyond the logits stops the call.
std::vector<float> masked_softmax(std::span<const float> logits, std::span<const polycorn::Tile> legal);

// Reads answers into nodes, keeping its buffers from one answer to the next.
class AnswerReader {
public:
    // Expands the tree's node at index with the answer for position, which
    // is not over: one child per legal tile whose prior is above 0. Returns
    // the value vector (valid until the next call). A policy too short for a
    // legal tile, or a value output without an entry for the player to move,
    // stops the call.
    const ValueVector& expand(Tree& tree, uint32_t index, const Game& position, Logits answer, Rng& rng);
    // The same for a position known by its player to move and legal tiles (ascending).
    const ValueVector& expand(Tree& tree, uint32_t index, polycorn::Player player,
                              std::span<const polycorn::Tile> legal, Logits answer, Rng& rng);

private:
    std::vector<polycorn::Tile> legal_;
    std::vector<float> priors_;  // per legal tile
    std::vector<float> relative_;
    ValueVector values_;
};

}  // namespace self_play
