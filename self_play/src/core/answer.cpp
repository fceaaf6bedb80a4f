// Priors and values from the network's raw outputs.

#include "answer.h"

#include <cmath>
#include <limits>
#include <string>

#include "error.h"
#include "fatal.h"

namespace self_play {

// Raw policy and value logits become probabilities here. The expand overload that takes a position
// collects its legal tiles and hands them to the other, which normalises the policy over those
// tiles alone, reorders the values by absolute player and only then expands the node. Both write
// to the reader's member buffers, so each call overwrites the previous result.
void softmax_in_place(std::span<float> logits) {
    float max = -std::numeric_limits<float>::infinity();
    for (float x : logits) {
        if (x > max) max = x;
    }
    float sum = 0.0f;
    for (float& x : logits) {
        // For finite logits the largest exponent is 0, so exp cannot overflow and the sum is at
        // least 1: 1000 and 999 give 1 and 0.368, then 0.731 and 0.269.
        x = std::exp(x - max);
        sum += x;
    }
    for (float& x : logits) x = x / sum;
}

std::vector<float> softmax(std::vector<float> logits) {
    softmax_in_place(logits);
    return logits;
}

std::vector<float> masked_softmax(std::span<const float> logits, std::span<const polycorn::Tile> legal) {
    std::vector<float> gathered;
    gathered.reserve(legal.size());
    for (polycorn::Tile tile : legal) {
        polycorn::check_index(tile, logits.size());
        gathered.push_back(logits[tile]);
    }
    softmax_in_place(gathered);
    std::vector<float> priors(logits.size(), 0.0f);
    // Entry k of gathered belongs to legal[k]; tiles not listed keep their 0.
    for (size_t k = 0; k < legal.size(); ++k) priors[legal[k]] = gathered[k];
    return priors;
}

const ValueVector& AnswerReader::expand(Tree& tree, uint32_t index, const Game& position, Logits answer, Rng& rng) {
    legal_.clear();
    position.tile_moves.for_each_key([&](polycorn::Tile tile) { legal_.push_back(tile); });
    return expand(tree, index, position.current_player, legal_, answer, rng);
}

const ValueVector& AnswerReader::expand(Tree& tree, uint32_t index, polycorn::Player p,
                                        std::span<const polycorn::Tile> legal, Logits answer, Rng& rng) {
    // The priors of the legal tiles only: every other tile's prior is 0 and
    // gets no child anyway.
    priors_.clear();
    for (polycorn::Tile tile : legal) {
        polycorn::check_index(tile, answer.policy.size());
        priors_.push_back(answer.policy[tile]);
    }
    softmax_in_place(priors_);

    relative_.assign(answer.values.begin(), answer.values.end());
    softmax_in_place(relative_);
    if (p >= relative_.size()) {
        stop("The value output has " + std::to_string(relative_.size()) + " entries, too few for player " +
             std::to_string(p) + " to move");
    }
    // Entry k is the estimate for player (p + k) mod n.
    values_.resize(relative_.size());
    // With p = 2 and four entries, entries 0, 1, 2, 3 go to players 2, 3, 0, 1.
    for (size_t k = 0; k < relative_.size(); ++k) values_[(k + p) % relative_.size()] = relative_[k];

    tree.expand(index, legal, priors_, rng);
    return values_;
}

}  // namespace self_play
