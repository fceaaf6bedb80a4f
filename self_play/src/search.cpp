// The tree search run before every tile of a self-play game.
//
// Exploration: at a parent of N visits the factor is
//   C = sqrt(N) * (c_init + ln((c_base + N + 1) / c_base)),
// a child of n visits, prior P and mean value Q scores P * C / (n + 1) + Q,
// and the descent takes the best score (the last child met among equals).
// Backup, four players: every node of the path, the root included, gains one
// visit and the entry of the value vector for its own player (the player to
// move there); no value is negated. A parent thus reads each child's mean for
// the child's player: its own within a piece, the next player's after the
// tile that completes one.
// Noise: at the start of every search a root with two or more children draws
// fresh symmetric Dirichlet noise (concentration dirichlet_alpha) and each
// prior becomes (1 - exploration_fraction) * prior + exploration_fraction * noise.

#include <cmath>
#include <limits>

#include "error.h"
#include "simulation.h"

namespace self_play {

float ucb_score(float c, const Node& child) {
    const float n = static_cast<float>(child.visit_count);
    return child.prior * (c / (n + 1.0f)) + child.mean_value();
}

Node& select_child(Node& node, float c_base, float c_init) {
    const float n = static_cast<float>(node.visit_count);
    const float c = std::sqrt(n) * (c_init + std::log((c_base + n + 1.0f) / c_base));
    float best_score = -std::numeric_limits<float>::infinity();
    Node* best = nullptr;
    for (Node& child : node.children) {
        const float score = ucb_score(c, child);
        if (score >= best_score) {
            best_score = score;
            best = &child;
        }
    }
    if (best == nullptr) {
        // Every score was NaN: the choice falls back to tile 0.
        best = node.child(0);
        if (best == nullptr) stop("Child should exist for this action");
    }
    return *best;
}

void backup(std::span<Node* const> path, const ValueVector& values) {
    for (Node* node : path) {
        polycorn::check_index(node->player, values.size());
        node->visit_count += 1;
        node->value_sum += values[node->player];
    }
}

void add_exploration_noise(Node& root, const Config& config, Rng& rng) {
    if (!(config.dirichlet_alpha > 0.0f)) stop("Noise should be generated ok");
    const std::vector<float> noise = dirichlet(rng, config.dirichlet_alpha, root.children.size());
    const float eps = config.exploration_fraction;
    const float keep = 1.0f - eps;
    for (size_t i = 0; i < root.children.size(); ++i) {
        Node& child = root.children[i];
        child.prior = keep * child.prior + eps * noise[i];
    }
}

bool Runtime::run_search(const Game& game, Node& root) {
    if (root.children.empty()) {
        if (std::holds_alternative<PyError>(evaluate(game, root))) return false;
    }
    if (root.children.size() >= 2) add_exploration_noise(root, config, thread_rng());

    // The nodes of one simulation, root first. Children arrays are only ever
    // created at the leaf, so the pointers stay valid for the whole simulation.
    std::vector<Node*> path;
    for (uint64_t sim = 0; sim < config.sims_per_move; ++sim) {
        // A simulation may make no Python call (a finished line of play, a
        // host made of builtins), so a long search looks for signals itself.
        interrupts.poll();
        Game scratch = game;
        path.clear();
        Node* node = &root;
        path.push_back(node);
        while (!node->children.empty()) {
            node = &select_child(*node, config.c_base, config.c_init);
            scratch.apply(node->tile);  // children are legal tiles of their position
            path.push_back(node);
        }
        auto result = evaluate(scratch, *node);
        if (std::holds_alternative<PyError>(result)) return false;
        // The root takes part like every other node of the path, so that its
        // visit count (and with it the exploration factor) grows with the search.
        backup(path, std::get<ValueVector>(result));
    }
    return true;
}

}  // namespace self_play
