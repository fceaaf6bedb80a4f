#pragma once
// How a game reaches the network when it waits for every answer: one
// position goes out, its raw answer comes back. The three module functions
// serve it through the host's queue and pipe; tests serve it with a fake
// network. (The engine instead gathers the positions of many games into one
// batch and completes them all from the answers of that batch.)

#include <cstdint>
#include <vector>

#include "answer.h"
#include "game.h"

namespace self_play {

// A raw answer with storage of its own.
struct Answer {
    std::vector<float> policy;
    std::vector<float> values;

    Logits logits() const { return Logits{policy, values}; }
};

class Evaluator {
public:
    virtual ~Evaluator() = default;
    // Fills answer with the raw outputs of network `network` for position,
    // which is not over. False when the exchange failed (the evaluator keeps
    // what went wrong).
    virtual bool evaluate(const polycorn::Game& position, uint8_t network, Answer& answer) = 0;
};

}  // namespace self_play
