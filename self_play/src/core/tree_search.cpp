// The search of one move: root expansion, noise, then simulations that walk
// the tree by the exploration score and back up the value of each leaf.

#include "tree_search.h"

#include "fatal.h"

namespace self_play {

namespace {

// Simulations that end on finished positions need no answer; after this many
// in a row the search yields, so that its caller can look at the clock.
constexpr uint64_t kSimulationsPerSlice = 16;

}  // namespace

void TreeSearch::hold_leaf(const Game& position) {
    leaf_player_ = position.current_player;
    leaf_legal_.clear();
    position.tile_moves.for_each_key([&](polycorn::Tile tile) { leaf_legal_.push_back(tile); });
}

void TreeSearch::begin(const Game& game, Tree& tree) {
    game_ = &game;
    tree_ = &tree;
    simulations_done_ = 0;
    phase_ = Phase::Root;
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
                hold_leaf(*game_);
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

    for (uint64_t finished_runs = 0; simulations_done_ < settings_.simulations;) {
        if (finished_runs == kSimulationsPerSlice) return SearchStep::Busy;
        std::optional<Game>& scratch_game = *scratch_;
        if (scratch_game) {
            *scratch_game = *game_;  // keeps the scratch game's buffers
        } else {
            scratch_game.emplace(*game_);
        }
        Game& scratch = *scratch_game;
        Tree& tree = *tree_;
        path_.clear();
        path_.push_back(PathStep{Tree::kRoot, 0});
        for (const Node* node = &tree.root(); node->child_count != 0;) {
            const uint32_t mover = scratch.current_player;
            const uint32_t next = select_child(tree, *node, settings_.c_base, settings_.c_init);
            node = &tree.node(next);
            scratch.apply(node->tile);  // children are legal tiles of their position
            path_.push_back(PathStep{next, mover});
        }
        if (!scratch.is_terminal()) {
            hold_leaf(scratch);
            phase_ = Phase::LeafWaiting;
            return SearchStep::Evaluate;
        }
        // A finished position is judged by its payoff, of which the backup
        // credits it the mover's entry; the node stays a leaf.
        // The root takes part in every backup like every other node of the
        // path, so that its visit count (and with it the exploration factor)
        // grows with the search.
        const auto payoff = scratch.get_payoff();
        payoff_.assign(payoff.begin(), payoff.end());
        backup(*tree_, path_, payoff_);
        ++simulations_done_;
        ++finished_runs;
    }
    phase_ = Phase::Done;
    return SearchStep::Done;
}

const Game& TreeSearch::position() const {
    if (phase_ == Phase::RootWaiting) return *game_;
    if (phase_ == Phase::LeafWaiting) return **scratch_;
    stop("The search is not waiting for an evaluation");
}

void TreeSearch::complete(Logits answer, Rng& rng) {
    if (phase_ == Phase::RootWaiting) {
        reader_.expand(*tree_, Tree::kRoot, leaf_player_, leaf_legal_, answer, rng);  // the root's value is not needed
        phase_ = Phase::Noise;
        return;
    }
    if (phase_ != Phase::LeafWaiting) stop("The search is not waiting for an evaluation");
    const ValueVector& values = reader_.expand(*tree_, path_.back().node, leaf_player_, leaf_legal_, answer, rng);
    backup(*tree_, path_, values);
    ++simulations_done_;
    phase_ = Phase::Simulate;
}

}  // namespace self_play
