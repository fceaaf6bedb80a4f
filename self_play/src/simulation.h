#pragma once
// The context of one call and everything a game does with it: network
// evaluations, the tree search, the self-play driver and the two matches.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"
#include "game.h"
#include "interrupt.h"
#include "node.h"
#include "py_error.h"
#include "random.h"

namespace self_play {

using polycorn::Game;
using polycorn::Player;
using polycorn::Tile;

// Estimates indexed by absolute player.
using ValueVector = std::vector<float>;
// (tile, visit count) for every child of a root, in the children's order.
using VisitDist = std::vector<std::pair<Tile, uint32_t>>;

// Stable softmax: subtracts the maximum (NaN entries are passed over by it),
// exponentiates and divides by the sum taken in index order.
std::vector<float> softmax(std::vector<float> logits);
// The softmax of the logits at the legal tiles, scattered into an array of
// logits.size() zeros. A legal tile beyond the logits stops the call.
std::vector<float> masked_softmax(std::span<const float> logits, std::span<const Tile> legal);

// The exploration score of a child under a parent whose exploration factor is C.
float ucb_score(float c, const Node& child);
// The child with the best score (the last one met among equals). When every
// score is NaN, the child of tile 0, and a stop when there is none.
Node& select_child(Node& node, float c_base, float c_init);
// Adds one visit and the value of each node's own player to every node of the path.
void backup(std::span<Node* const> path, const ValueVector& values);
// Mixes symmetric Dirichlet noise into the priors of the root's children.
void add_exploration_noise(Node& root, const Config& config, Rng& rng);
// The tile to play: sampled in proportion to the visits while move_number
// (1-based) is below sample_moves, else the most visited (the last among equals).
Tile choose_move(const VisitDist& visit_dist, uint64_t move_number, uint64_t sample_moves, Rng& rng);

struct Runtime {
    PyObject* result_queue;     // borrowed for the call
    PyObject* inference_queue;  // borrowed; switched between networks by test_game
    PyObject* pipe;             // borrowed
    Config config;
    int32_t id;
    InterruptCheck interrupts{};  // signal handlers during the search

    // Asks the network about a position that is not over and expands node
    // with the priors; a finished game gives its payoff without asking.
    std::variant<ValueVector, PyError> evaluate(const Game& game, Node& node);
    // The legal tile with the highest prior from one evaluation, or an error text.
    std::variant<Tile, std::string> best_action(const Game& game);
    // sims_per_move simulations from root; false when an evaluation failed.
    bool run_search(const Game& game, Node& root);

    // One self-play game; 0 when its record was handed over, 1 when abandoned.
    uint8_t training_game();
    // The network as player 0 against three random players; 0 or 1 as above.
    uint8_t test_against_random();
    // A candidate (player 0) against a baseline (players 1 to 3) on 20 x 20:
    // player 0's payoff, or the text "Error running MCTS".
    std::variant<float, std::string> test_game(PyObject* model_queue, PyObject* baseline_queue);
};

}  // namespace self_play
