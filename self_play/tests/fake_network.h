#pragma once
// A stand-in for the network in the search and engine tests: its answer is a
// fixed function of the encoded position, so every way of asking it (one
// position at a time or whole batches) gets the same answers for the same
// positions.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "config.h"
#include "evaluator.h"
#include "game.h"
#include "game_step.h"
#include "match_game.h"
#include "network_sizes.h"
#include "self_play_game.h"

namespace self_play::test {

// A configuration with the usual search constants.
inline Config test_config(uint64_t dim, uint64_t rep, uint64_t sims, uint64_t sample_moves) {
    Config config;
    config.dim = dim;
    config.rep = rep;
    config.sims_per_move = sims;
    config.sample_moves = sample_moves;
    config.c_base = 19652.0f;
    config.c_init = 1.25f;
    config.dirichlet_alpha = 0.3f;
    config.exploration_fraction = 0.25f;
    return config;
}

// Policy logits spread over [-4, 4) and value logits over [-2, 2), drawn
// from a hash of the encoded position; with `ranked`, logits that fall by
// 200 per tile, so that only the lowest legal tile keeps a prior above 0.
struct FakeNetwork {
    bool ranked = false;

    void answer(std::span<const uint8_t> row, uint64_t cells, float* policy, float* values) const {
        uint64_t h = 1469598103934665603ull;
        for (uint8_t byte : row) h = (h ^ byte) * 1099511628211ull;
        auto next = [&h] {
            h ^= h >> 33;
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 33;
            return static_cast<float>(h >> 40) * 0x1p-24f;
        };
        for (uint64_t t = 0; t < cells; ++t)
            policy[t] = ranked ? -200.0f * static_cast<float>(t) : 8.0f * next() - 4.0f;
        for (uint64_t k = 0; k < kValueOutputs; ++k) values[k] = 4.0f * next() - 2.0f;
    }
};

// Asks the fake network about one position at a time, as the module's
// functions ask the host, and counts the questions per network.
class FakeEvaluator : public Evaluator {
public:
    explicit FakeEvaluator(FakeNetwork network = {}) : network_(network) {}

    bool evaluate(const polycorn::Game& position, uint8_t network, Answer& answer) override {
        const uint64_t cells = position.board.cells();
        row_.resize(polycorn::game_state_bytes(position.board.dim));
        position.write_game_state(polycorn::Layout::PlanesFirst, row_.data());
        answer.policy.resize(cells);
        answer.values.resize(kValueOutputs);
        network_.answer(row_, cells, answer.policy.data(), answer.values.data());
        if (asked.size() <= network) asked.resize(network + 1u);
        ++asked[network];
        return true;
    }

    std::vector<uint64_t> asked;  // evaluations per network

private:
    FakeNetwork network_;
    std::vector<uint8_t> row_;
};

// Seats played by the networks of those numbers.
inline Seats network_seats(std::array<uint8_t, 4> networks) {
    Seats seats;
    for (uint64_t p = 0; p < 4; ++p) seats[p].network = networks[p];
    return seats;
}

inline uint8_t network_of(const SelfPlayGame&) { return 0; }
inline uint8_t network_of(const MatchGame& match) { return match.network(); }
inline bool complete(SelfPlayGame& game, Logits answer, Rng& rng) {
    game.complete(answer, rng);
    return true;
}
inline bool complete(MatchGame& match, Logits answer, Rng& rng) { return match.complete(answer, rng); }

inline TreeSearch* search_of(SelfPlayGame& game) { return &game.search(); }
inline TreeSearch* search_of(MatchGame& match) { return match.active_search(); }

// Answers every leaf a search handed out, in order, once it takes no more.
inline void complete_leaves(TreeSearch& search, std::vector<Answer>& answers, uint32_t& held, Rng& rng) {
    for (uint32_t k = 0; k < held; ++k) search.complete(k, answers[k].logits(), rng);
    held = 0;
}

// Runs a game's state machine to its end, asking evaluator every time it
// waits; a search that hands out several leaves gets their answers together.
template <class Machine>
void play_out(Machine& game, Evaluator& evaluator, Rng& rng) {
    std::vector<Answer> answers(1);
    uint32_t held = 0;
    for (;;) {
        switch (game.advance(rng)) {
            case GameStep::Evaluate: {
                TreeSearch* search = search_of(game);
                if (search == nullptr || search->settings().leaves <= 1) {
                    evaluator.evaluate(game.position(), network_of(game), answers[0]);
                    if (!complete(game, answers[0].logits(), rng)) return;
                    break;
                }
                if (answers.size() == held) answers.emplace_back();
                evaluator.evaluate(game.position(), network_of(game), answers[held++]);
                if (search->full()) complete_leaves(*search, answers, held, rng);
                break;
            }
            case GameStep::Waiting: complete_leaves(*search_of(game), answers, held, rng); break;
            case GameStep::Busy:
            case GameStep::TilePlayed: break;
            case GameStep::Finished: return;
        }
    }
}

}  // namespace self_play::test
