/*
 * Turns a vector of priors into a node's children and looks them up again; the lookup is linear
 * because the shuffle leaves no order by tile.
 */
#include "node.h"

#include <algorithm>

namespace self_play {

float Node::mean_value() const {
    if (visit_count == 0) return 0.0f;
    return value_sum / static_cast<float>(visit_count);
}

Node* Node::child(polycorn::Tile wanted) {
    for (Node& c : children) {
        if (c.tile == wanted) return &c;
    }
    return nullptr;
}

void Node::expand(polycorn::Player player_to_move, const std::vector<float>& priors, Rng& rng) {
    player = player_to_move;
    uint64_t count = 0;
    for (float p : priors) count += p > 0.0f;
    // Reserving the exact count keeps growth from moving children already built.
    children.reserve(count);
    for (polycorn::Tile t = 0; t < priors.size(); ++t) {
        if (priors[t] > 0.0f) children.emplace_back(t, priors[t]);
    }
    std::shuffle(children.begin(), children.end(), rng);
}

}  // namespace self_play
