#pragma once
// The three module functions' way to the network: every position is put on
// an inference queue as (id, nested lists of bools), and the answer is read
// from the pipe's recv.

#include <array>
#include <cstdint>
#include <optional>

#include "evaluator.h"
#include "py_error.h"

namespace self_play {

class QueueEvaluator : public Evaluator {
public:
    // Requests for network n go to queues[n]; every reply comes from pipe.
    // All borrowed for the call. rep is checked at the first evaluation.
    QueueEvaluator(std::array<PyObject*, 2> queues, PyObject* pipe, uint64_t rep, int32_t id)
        : queues_(queues), pipe_(pipe), rep_(rep), id_(id) {}

    // False when put, recv or reading the reply raised an ordinary
    // exception, which error() then holds; other exceptions propagate.
    bool evaluate(const polycorn::Game& position, uint8_t network, Answer& answer) override;
    // The debugging description of the last failure.
    std::string error_text() const;

private:
    std::array<PyObject*, 2> queues_;
    PyObject* pipe_;
    uint64_t rep_;
    int32_t id_;
    std::optional<PyError> error_;
};

}  // namespace self_play
