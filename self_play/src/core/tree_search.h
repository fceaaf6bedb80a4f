#pragma once
// The search of one move, as a state machine that hands out the positions it
// needs judged instead of asking the network itself: a caller that answers at
// once (the three functions) and one that gathers the positions of many games
// into one batch (the engine) drive the same search.
//
// With several leaves per batch (SearchSettings::leaves above 1) the search
// hands out up to that many leaves before it needs their answers: descents in
// a row, each adding a virtual loss (one visit, no value) to every node of its
// path, so that the next one is steered elsewhere. A descent that ends on a
// finished position is backed up at once and the descents go on; one that
// ends on a leaf handed out already ends the batch early and is not counted.
// Once every leaf is answered they are expanded and backed up in the order
// they were handed out, and their virtual losses taken back.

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
    Waiting,   // the leaves handed out are all this batch gets: complete them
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
    // answer, a slice of simulations ended on finished positions, or all are
    // done. With leaves handed out and room for more, goes on with the next
    // descent (Evaluate again, or Waiting when there is no other leaf to give).
    SearchStep advance(Rng& rng);
    // The position of the leaf handed out last (after Evaluate), valid until
    // the next advance, and the number of leaves handed out and unanswered.
    const Game& position() const;
    uint32_t handed_out() const { return handed_out_; }
    // True when the leaves handed out must be answered before the next advance.
    bool full() const { return phase_ == Phase::RootWaiting || phase_ == Phase::LeafWaiting; }
    // The legal tiles of a leaf handed out (the last one, or leaf number
    // `leaf` in the order of hand-out), valid until its answer is completed.
    std::span<const polycorn::Tile> pending_legal() const;
    std::span<const polycorn::Tile> pending_legal(uint32_t leaf) const;
    // Takes the answer of the one leaf handed out (the root, or a leaf) and
    // expands it and, for a leaf, backs up its value.
    void complete(Logits answer, Rng& rng);
    // Takes the answer of leaf number `leaf` once full(). Once every leaf has
    // its answer, all are expanded and backed up; the answers must stay valid
    // until then.
    void complete(uint32_t leaf, Logits answer, Rng& rng);

    const SearchSettings& settings() const { return settings_; }

private:
    enum class Phase { Idle, Root, RootWaiting, Noise, Simulate, LeafWaiting, Done };

    // A leaf handed out: its path (root first), what completing its answer
    // needs of its position, and the answer once it came.
    struct Leaf {
        std::vector<PathStep> path;
        polycorn::Player player{};
        std::vector<polycorn::Tile> legal;
        std::optional<Logits> answer;
    };

    // Keeps what completing the position's answer needs of it.
    static void hold_leaf(Leaf& leaf, const Game& position);
    // Adds (+1) or takes back (-1) the virtual loss of a path.
    void virtual_loss(std::span<const PathStep> path, int sign);
    // Expands and backs up every leaf handed out, in order.
    void back_up_leaves(Rng& rng);
    void check_leaf(uint32_t leaf) const;

    SearchSettings settings_;
    Phase phase_ = Phase::Idle;
    const Game* game_ = nullptr;
    Tree* tree_ = nullptr;
    std::optional<Game> own_scratch_;
    std::optional<Game>* scratch_;  // reused by every simulation
    // The root's evaluation and the leaves of one batch; kept, with their
    // buffers, from one batch to the next.
    std::vector<Leaf> leaves_;
    uint32_t handed_out_ = 0;
    uint32_t answered_ = 0;
    uint64_t simulations_done_ = 0;  // backed up
    ValueVector payoff_;
    AnswerReader reader_;
};

}  // namespace self_play
