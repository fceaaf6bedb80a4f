// The tree search run before every tile of a self-play game.
//
// Exploration: at a parent of N visits the factor is
//   C = sqrt(N) * (c_init + ln((c_base + N + 1) / c_base)),
// a child of n visits, prior P and mean value Q scores P * C / (n + 1) + Q,
// and the descent takes the best score (the last child met among equals).
// Backup, four players: every node of the path, the root included, gains one
// visit, and every node below the root the entry of the value vector for the
// player who chose the tile into it (its parent's player to move); no value
// is negated. A parent thus reads each child's mean for its own player, also
// after the tile that completes a piece, where the child's player to move is
// already the next one; and a finished position counts the payoff of the
// player who moved into it. The root's own value is never read.
// Noise: at the start of every search a root with two or more children draws
// fresh symmetric Dirichlet noise (concentration dirichlet_alpha) and each
// prior becomes (1 - exploration_fraction) * prior + exploration_fraction * noise.

#include "search.h"

#include <cmath>
#include <limits>

#include "error.h"
#include "fatal.h"

namespace self_play {

SearchSettings search_settings(const Config& config, bool noise) {
    return SearchSettings{config.sims_per_move,        config.c_base, config.c_init, config.dirichlet_alpha,
                          config.exploration_fraction, noise};
}

float ucb_score(float c, const Node& child) {
    const float n = static_cast<float>(child.visit_count);
    return child.prior * (c / (n + 1.0f)) + child.mean_value();
}

uint32_t select_child(Tree& tree, const Node& node, float c_base, float c_init) {
    const float n = static_cast<float>(node.visit_count);
    const float c = std::sqrt(n) * (c_init + std::log((c_base + n + 1.0f) / c_base));
    const std::span<const Node> children = tree.children(node);
    float best_score = -std::numeric_limits<float>::infinity();
    uint64_t best = children.size();
    for (uint64_t k = 0; k < children.size(); ++k) {
        const float score = ucb_score(c, children[k]);
        if (score >= best_score) {
            best_score = score;
            best = k;
        }
    }
    if (best == children.size()) {
        // Every score was NaN: the choice falls back to tile 0.
        const std::optional<uint32_t> zero = tree.child(node, 0);
        if (!zero) stop("Child should exist for this action");
        return *zero;
    }
    return node.first_child + static_cast<uint32_t>(best);
}

void backup(Tree& tree, std::span<const PathStep> path, const ValueVector& values) {
    if (path.empty()) return;
    tree.node(path.front().node).visit_count += 1;
    for (size_t i = 1; i < path.size(); ++i) {
        const uint64_t mover = path[i].mover;
        polycorn::check_index(mover, values.size());
        Node& node = tree.node(path[i].node);
        node.visit_count += 1;
        node.value_sum += values[mover];
    }
}

void add_exploration_noise(Tree& tree, float dirichlet_alpha, float exploration_fraction, Rng& rng) {
    if (!(dirichlet_alpha > 0.0f)) stop("Noise should be generated ok");
    const std::span<Node> children = tree.children(tree.root());
    const std::vector<float> noise = dirichlet(rng, dirichlet_alpha, children.size());
    const float eps = exploration_fraction;
    const float keep = 1.0f - eps;
    for (size_t i = 0; i < children.size(); ++i) {
        Node& child = children[i];
        child.prior = keep * child.prior + eps * noise[i];
    }
}

}  // namespace self_play
