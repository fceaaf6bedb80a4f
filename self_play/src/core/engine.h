#pragma once
// Many games at once, each with its own tree and its own random generator,
// advanced in lockstep: every game in flight runs until it needs the
// network, its position goes into one batch, and the answers for the whole
// batch complete them all. New games start as others finish, until the
// requested number has been started.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "game_step.h"
#include "match_game.h"
#include "random.h"
#include "self_play_game.h"

namespace self_play {

enum class EngineKind {
    SelfPlay,  // training games, searched with noise
    Random,    // network 0 at seat 0 against three random players
    Match,     // every seat played by the network or reference player its seating names
};

struct EngineSettings {
    Config config;
    uint64_t games = 0;
    uint64_t parallel = 1;  // games in flight at once
    EngineKind kind = EngineKind::SelfPlay;
    // Match: who plays every seat, a network or a reference player; game g
    // uses seatings[g % size].
    std::vector<Seats> seatings;
    // Random and Match: search (no noise, most visited) instead of the greedy choice.
    bool search = false;
    // SelfPlay: which moves get the full search and a policy target.
    PlayoutCap cap;
    // Game g's generator is seeded from (seed, first_game + g); without a seed, from the operating
    // system. A run cut into engines numbers its games across all of them, so that a game's draws
    // depend on its own number only, not on how the run was cut.
    std::optional<uint64_t> seed;
    uint64_t first_game = 0;
    // Searches (self-play, or Random and Match with `search`): leaves every
    // game hands out per batch, 1 to kMostLeavesPerGame (SearchSettings::leaves).
    uint32_t leaves_per_game = 1;
};

struct FinishedGame {
    uint64_t number;
    GameRecord record;
};

// Where the rows of a batch go: row i's position at planes + i * row_bytes()
// and its network at networks[i]; room for capacity() rows.
struct BatchRows {
    uint8_t* planes;
    uint8_t* networks;
};

using Clock = std::chrono::steady_clock;

class Engine {
public:
    explicit Engine(EngineSettings settings);
    ~Engine();
    // The games keep pointers to the engine's scratch game.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    uint64_t row_bytes() const { return row_bytes_; }
    uint64_t cells() const { return cells_; }
    uint64_t capacity() const { return capacity_; }  // the largest batch: rows_per_game() per game in flight
    uint64_t networks() const { return networks_; }  // 0 when every seat is a reference player

    // The most games these settings put in flight at once.
    static uint64_t most_in_flight(const EngineSettings& settings);
    // The most rows one game puts into a batch.
    static uint64_t rows_per_game(const EngineSettings& settings);
    // What a game in flight takes at least, before its own game and tree:
    // its place in the engine and its rows in two batches (the one handed
    // out and the next).
    static uint64_t least_bytes_per_game(const EngineSettings& settings);
    // Games in flight are numbered by 32-bit indices.
    static constexpr uint64_t kMostInFlight = UINT32_MAX;

    // Advances the games until every game in flight waits for an answer,
    // each writing its position into the next row. False when the clock
    // passed `until` first: the rows written so far stay, and the next call
    // (with the same rows) goes on. True at once while a batch is pending.
    bool fill_batch(BatchRows rows, Clock::time_point until);
    bool batch_pending() const { return pending_; }
    uint64_t batch_size() const { return row_slots_.size(); }

    // Answers the pending batch: batch_size() rows of cells() policy logits
    // and of 4 value logits. Changes nothing and says why when they cannot be
    // used: no batch pending, the wrong sizes, or a row whose legal tiles or
    // values have no usable softmax (a NaN, +inf, or nothing finite).
    // Otherwise every game is completed and, until the clock passes `until`,
    // advanced to its next position in `next`, the rows of the next batch,
    // which fill_batch (with the same rows) then finishes.
    std::optional<std::string> submit(std::span<const float> policy, std::span<const float> values, BatchRows next,
                                      Clock::time_point until);

    // The games finished and not yet cleared, in the order they finished.
    const std::vector<FinishedGame>& finished_games() const { return done_; }
    void clear_finished() { done_.clear(); }
    std::vector<FinishedGame> take_finished();

    uint64_t games() const { return games_; }
    uint64_t started() const { return started_; }
    uint64_t finished() const { return finished_; }
    uint64_t evaluations() const { return evaluations_; }

private:
    struct Slot;
    void start(Slot& slot);
    // Advances one slot's game (or the next game it starts) until it waits
    // for an answer; false when the clock passed `until` first.
    bool advance_slot(uint32_t index, BatchRows rows, Clock::time_point until);
    std::optional<std::string> check_answers(std::span<const float> policy, std::span<const float> values) const;
    // Which of its slot's leaves a row of the batch being filled, or of the one being answered, holds.
    uint32_t row_leaf(uint64_t row) const { return row_leaves_.empty() ? 0 : row_leaves_[row]; }
    uint32_t answered_leaf(uint64_t row) const { return answered_leaves_.empty() ? 0 : answered_leaves_[row]; }

    EngineSettings settings_;
    uint64_t games_;
    uint64_t cells_;
    uint64_t row_bytes_;
    uint64_t networks_ = 1;
    uint64_t in_flight_;
    uint64_t capacity_;
    polycorn::Layout layout_;
    // One scratch game for the simulations of every game: they take turns,
    // and it stays in the cache.
    std::optional<Game> scratch_;
    // Made as games start, up to in_flight_: a large `parallel` costs
    // nothing until its games are really played.
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<uint32_t> row_slots_;  // the slot of every row of the batch
    std::vector<uint32_t> answered_;   // those of the batch being answered
    // With several leaves per game: the leaf of every row, and of every row being answered.
    std::vector<uint32_t> row_leaves_;
    std::vector<uint32_t> answered_leaves_;
    uint64_t steps_ = 0;  // steps taken, for reading the clock now and then
    bool pending_ = false;
    uint64_t started_ = 0;
    uint64_t finished_ = 0;
    uint64_t evaluations_ = 0;
    std::vector<FinishedGame> done_;
};

}  // namespace self_play
