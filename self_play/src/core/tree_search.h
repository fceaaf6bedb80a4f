#pragma once
// The search of one move, as a state machine that hands out the positions it
// needs judged instead of asking the network itself: a caller that answers at
// once (the three functions) and one that gathers the positions of many games
// into one batch (the engine) drive the same search.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "answer.h"
#include "node.h"
#include "random.h"
#include "search.h"

namespace self_play {

enum class SearchStep {
    Evaluate,  // position() waits for the network's answer: call complete
    Busy,      // a run of simulations that needed no answer; call advance again
    Done,      // every simulation of the move has run
};

// One search after another, always of the game and root handed to begin.
// The game and the tree must stay where they are until the search is done.
class TreeSearch {
public:
    // Searches that take turns on one thread (the games of an engine) may
    // share one scratch game, which then stays in the cache; the position a
    // search hands out is valid until any of them advances again.
    explicit TreeSearch(SearchSettings settings, std::optional<Game>* shared_scratch = nullptr)
        : settings_(settings), scratch_(shared_scratch != nullptr ? shared_scratch : &own_scratch_) {}
    TreeSearch(const TreeSearch&) = delete;
    TreeSearch& operator=(const TreeSearch&) = delete;

    // Starts the search of the move at game, whose tree is tree (its root
    // expanded already when it was kept from the previous move).
    void begin(const Game& game, Tree& tree);
    // Root expansion, noise and simulations, until one of them needs an
    // answer, a slice of simulations ended on finished positions, or all are done.
    SearchStep advance(Rng& rng);
    // The position waiting for an answer (after Evaluate), and its legal
    // tiles, which stay valid until the answer is completed.
    const Game& position() const;
    std::span<const polycorn::Tile> pending_legal() const { return leaf_legal_; }
    // Expands the waiting node with the answer and, for a leaf, backs up its value.
    void complete(Logits answer, Rng& rng);

    const SearchSettings& settings() const { return settings_; }

private:
    enum class Phase { Idle, Root, RootWaiting, Noise, Simulate, LeafWaiting, Done };

    // Keeps what completing the position's answer needs of it.
    void hold_leaf(const Game& position);

    SearchSettings settings_;
    Phase phase_ = Phase::Idle;
    const Game* game_ = nullptr;
    Tree* tree_ = nullptr;
    std::optional<Game> own_scratch_;
    std::optional<Game>* scratch_;  // reused by every simulation
    polycorn::Player leaf_player_;  // of the position waiting for an answer
    std::vector<polycorn::Tile> leaf_legal_;
    std::vector<PathStep> path_;  // the nodes of one simulation, root first
    uint64_t simulations_done_ = 0;
    ValueVector payoff_;
    AnswerReader reader_;
};

}  // namespace self_play
