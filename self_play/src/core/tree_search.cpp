// The search of one move: root expansion, noise, then simulations that walk
// the tree by the exploration score and back up the value of each leaf.

#include "tree_search.h"

#include <algorithm>
#include <string>

#include "fatal.h"

namespace self_play {

namespace {

// Simulations that end on finished positions need no answer; after this many
// in a row the search yields, so that its caller can look at the clock.
constexpr uint64_t kSimulationsPerSlice = 16;

}  // namespace

void TreeSearch::hold_leaf(Leaf& leaf, const Game& position) {
    leaf.player = position.current_player;
    leaf.legal.clear();
    position.tile_moves.for_each_key([&](polycorn::Tile tile) { leaf.legal.push_back(tile); });
    leaf.answer.reset();
}

void TreeSearch::begin(const Game& game, Tree& tree) {
    if (handed_out_ != 0) stop("The search is waiting for an evaluation");
    game_ = &game;
    tree_ = &tree;
    simulations_done_ = 0;
    phase_ = Phase::Root;
    if (leaves_.empty()) leaves_.resize(1);
}

void TreeSearch::virtual_loss(std::span<const PathStep> path, int sign) {
    // One visit and no value: the path's nodes look as if a simulation
    // through them had been lost, until its real value comes.
    for (const PathStep& step : path) {
        Node& node = tree_->node(step.node);
        if (sign < 0 && node.visit_count == 0) stop("A virtual loss was taken back twice");
        node.visit_count = sign > 0 ? node.visit_count + 1 : node.visit_count - 1;
    }
}

SearchStep TreeSearch::advance(Rng& rng) {
    switch (phase_) {
        case Phase::Idle: stop("The search was not started");
        case Phase::RootWaiting:
        case Phase::LeafWaiting: stop("The search is waiting for an evaluation");
        case Phase::Done: return SearchStep::Done;
        case Phase::Root:
            // A root kept from the previous move is expanded already.
            if (tree_->root().child_count == 0 && !game_->is_terminal()) {
                hold_leaf(leaves_[0], *game_);
                handed_out_ = 1;
                phase_ = Phase::RootWaiting;
                return SearchStep::Evaluate;
            }
            phase_ = Phase::Noise;
            [[fallthrough]];
        case Phase::Noise:
            if (settings_.noise && tree_->root().child_count >= 2) {
                add_exploration_noise(*tree_, settings_.dirichlet_alpha, settings_.exploration_fraction, rng);
            }
            phase_ = Phase::Simulate;
            [[fallthrough]];
        case Phase::Simulate: break;
    }

    const uint64_t most_leaves = std::max<uint32_t>(settings_.leaves, 1);
    for (uint64_t finished_runs = 0; simulations_done_ + handed_out_ < settings_.simulations;) {
        if (finished_runs == kSimulationsPerSlice) return SearchStep::Busy;
        std::optional<Game>& scratch_game = *scratch_;
        if (scratch_game) {
            *scratch_game = *game_;  // keeps the scratch game's buffers
        } else {
            scratch_game.emplace(*game_);
        }
        Game& scratch = *scratch_game;
        Tree& tree = *tree_;
        if (leaves_.size() == handed_out_) leaves_.emplace_back();
        Leaf& leaf = leaves_[handed_out_];
        std::vector<PathStep>& path = leaf.path;
        path.clear();
        path.push_back(PathStep{Tree::kRoot, 0});
        for (const Node* node = &tree.root(); node->child_count != 0;) {
            const uint32_t mover = scratch.current_player;
            const uint32_t next = select_child(tree, *node, settings_.c_base, settings_.c_init);
            node = &tree.node(next);
            scratch.apply(node->tile);  // children are legal tiles of their position
            path.push_back(PathStep{next, mover});
        }
        if (!scratch.is_terminal()) {
            const uint32_t node = path.back().node;
            for (uint32_t k = 0; k < handed_out_; ++k) {
                if (leaves_[k].path.back().node == node) {
                    // Its answer is on its way: this batch has no other leaf to give.
                    phase_ = Phase::LeafWaiting;
                    return SearchStep::Waiting;
                }
            }
            hold_leaf(leaf, scratch);
            virtual_loss(path, +1);
            ++handed_out_;
            if (handed_out_ == most_leaves || simulations_done_ + handed_out_ == settings_.simulations) {
                phase_ = Phase::LeafWaiting;
            }
            return SearchStep::Evaluate;
        }
        // A finished position is judged by its payoff, of which the backup
        // credits it the mover's entry; the node stays a leaf.
        // The root takes part in every backup like every other node of the
        // path, so that its visit count (and with it the exploration factor)
        // grows with the search.
        const auto payoff = scratch.get_payoff();
        payoff_.assign(payoff.begin(), payoff.end());
        backup(*tree_, path, payoff_);
        ++simulations_done_;
        ++finished_runs;
    }
    if (handed_out_ != 0) {
        phase_ = Phase::LeafWaiting;
        return SearchStep::Waiting;
    }
    phase_ = Phase::Done;
    return SearchStep::Done;
}

const Game& TreeSearch::position() const {
    if (phase_ == Phase::RootWaiting) return *game_;
    if (handed_out_ != 0 && (phase_ == Phase::LeafWaiting || phase_ == Phase::Simulate)) return **scratch_;
    stop("The search is not waiting for an evaluation");
}

void TreeSearch::check_leaf(uint32_t leaf) const {
    if (leaf >= handed_out_) {
        stop("Leaf " + std::to_string(leaf) + " is not one of the " + std::to_string(handed_out_) +
             " leaves handed out");
    }
}

std::span<const polycorn::Tile> TreeSearch::pending_legal() const {
    if (handed_out_ == 0) stop("The search is not waiting for an evaluation");
    return leaves_[handed_out_ - 1].legal;
}

std::span<const polycorn::Tile> TreeSearch::pending_legal(uint32_t leaf) const {
    check_leaf(leaf);
    return leaves_[leaf].legal;
}

void TreeSearch::complete(Logits answer, Rng& rng) {
    if (!full()) stop("The search is not waiting for an evaluation");
    if (handed_out_ != 1) stop("The search is waiting for more than one evaluation");
    complete(0, answer, rng);
}

void TreeSearch::complete(uint32_t leaf, Logits answer, Rng& rng) {
    if (!full()) stop("The search is not waiting for an evaluation");
    check_leaf(leaf);
    Leaf& waiting = leaves_[leaf];
    if (waiting.answer) stop("Leaf " + std::to_string(leaf) + " has its answer already");
    waiting.answer = answer;
    if (++answered_ < handed_out_) return;
    if (phase_ == Phase::RootWaiting) {
        // The root's value is not needed.
        reader_.expand(*tree_, Tree::kRoot, waiting.player, waiting.legal, answer, rng);
        waiting.answer.reset();
        handed_out_ = 0;
        answered_ = 0;
        phase_ = Phase::Noise;
        return;
    }
    back_up_leaves(rng);
}

void TreeSearch::back_up_leaves(Rng& rng) {
    for (uint32_t k = 0; k < handed_out_; ++k) {
        Leaf& leaf = leaves_[k];
        virtual_loss(leaf.path, -1);
        const ValueVector& values =
            reader_.expand(*tree_, leaf.path.back().node, leaf.player, leaf.legal, *leaf.answer, rng);
        backup(*tree_, leaf.path, values);
        leaf.answer.reset();
    }
    simulations_done_ += handed_out_;
    handed_out_ = 0;
    answered_ = 0;
    phase_ = Phase::Simulate;
}

}  // namespace self_play
