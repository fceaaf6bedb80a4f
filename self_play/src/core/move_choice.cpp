/*
 * Turns the root's visit counts into the tile to play: visit_distribution gathers them and stops
 * on none, which choose_move relies on, since it reads the front or back unchecked.
 */
#include "move_choice.h"

#include "fatal.h"

namespace self_play {

polycorn::Tile choose_move(const VisitDist& visit_dist, uint64_t move_number, uint64_t sample_moves, Rng& rng) {
    if (move_number < sample_moves) {
        uint32_t total = 0;
        for (const auto& [tile, count] : visit_dist) total += count;
        const float t = static_cast<float>(total);
        const float r = uniform_float(rng);
        float c = 0.0f;
        for (const auto& [tile, count] : visit_dist) {
            c = c + static_cast<float>(count) / t;
            // Counts 1 and 3 give running sums 0.25 and 1.0, so r = 0.5 picks the second tile.
            if (c > r) return tile;
        }
        // Rounding can leave the sum at or below r; the last tile then takes the remainder.
        return visit_dist.back().first;
    }
    polycorn::Tile best_tile = visit_dist.front().first;
    uint32_t best_count = 0;
    for (const auto& [tile, count] : visit_dist) {
        if (count >= best_count) {
            best_count = count;
            best_tile = tile;
        }
    }
    return best_tile;
}

void visit_distribution(const Tree& tree, VisitDist& out) {
    out.clear();
    for (const Node& child : tree.children(tree.root())) out.emplace_back(child.tile, child.visit_count);
    if (out.empty()) stop("assertion failed: visit_dist.len() > 0");
}

}  // namespace self_play
