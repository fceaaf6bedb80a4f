#pragma once
// The context of one call of the three module functions and the games they
// play with it: the self-play game and the two matches, each asking the
// host's network about one position at a time.

#include <cstdint>
#include <string>
#include <variant>

#include "config.h"
#include "interrupt.h"
#include "py_ref.h"

namespace self_play {

struct Runtime {
    PyObject* result_queue;     // borrowed for the call
    PyObject* inference_queue;  // borrowed; the candidate's queue in test_game
    PyObject* pipe;             // borrowed
    Config config;
    int32_t id;
    InterruptCheck interrupts{};  // signal handlers during the games

    // One self-play game; 0 when its record was handed over, 1 when abandoned.
    uint8_t training_game();
    // The network as player 0 against three random players; 0 or 1 as above.
    uint8_t test_against_random();
    // A candidate (player 0) against a baseline (players 1 to 3) on 20 x 20:
    // player 0's payoff, or the text "Error running MCTS".
    std::variant<float, std::string> test_game(PyObject* model_queue, PyObject* baseline_queue);
};

}  // namespace self_play
