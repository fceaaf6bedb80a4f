#include "node.h"

#include <algorithm>

namespace self_play {

static_assert(sizeof(Node) <= 32, "two nodes to a cache line");

Node* Node::child(polycorn::Tile wanted) {
    for (Node& c : children()) {
        if (c.tile == wanted) return &c;
    }
    return nullptr;
}

void Node::expand(polycorn::Player player_to_move, std::span<const polycorn::Tile> tiles, std::span<const float> priors,
                  Rng& rng) {
    player = static_cast<uint8_t>(player_to_move);
    uint32_t count = 0;
    for (float p : priors) count += p > 0.0f;
    children_ = count == 0 ? nullptr : std::make_unique<Node[]>(count);
    child_count_ = count;
    Node* next = children_.get();
    for (uint64_t k = 0; k < tiles.size(); ++k) {
        if (priors[k] > 0.0f) *next++ = Node(tiles[k], priors[k]);
    }
    std::shuffle(children_.get(), children_.get() + count, rng);
}

}  // namespace self_play
