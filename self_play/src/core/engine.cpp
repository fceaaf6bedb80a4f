#include "engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fatal.h"
#include "network_sizes.h"

namespace self_play {

// One place for a game in flight: the game's own generator and its state machine.
struct Engine::Slot {
    uint64_t number = 0;
    bool waiting = false;  // its position is a row of the batch being filled or pending
    Rng rng;
    std::optional<SelfPlayGame> self_play;
    std::optional<MatchGame> match;

    bool active() const { return self_play || match; }
    GameStep advance() { return self_play ? self_play->advance(rng) : match->advance(rng); }
    const Game& position() const { return self_play ? self_play->position() : match->position(); }
    // The search under way, which may hand out several leaves; none for a greedy choice.
    TreeSearch* search() { return self_play ? &self_play->search() : match->active_search(); }
    const TreeSearch* search() const { return const_cast<Slot*>(this)->search(); }
    // After a position was handed out: whether the game can hand out another in this batch.
    bool more_leaves() const {
        const TreeSearch* tree_search = search();
        return tree_search != nullptr && !tree_search->full();
    }
    uint32_t last_leaf() const {
        const TreeSearch* tree_search = search();
        return tree_search != nullptr ? tree_search->handed_out() - 1 : 0;
    }
    std::span<const polycorn::Tile> pending_legal(uint32_t leaf) const {
        const TreeSearch* tree_search = search();
        return tree_search != nullptr ? tree_search->pending_legal(leaf) : match->pending_legal();
    }
    uint8_t network() const { return self_play ? 0 : match->network(); }
    // Takes one answer; true once every position the game handed out has its answer.
    bool complete(uint32_t leaf, Logits answer) {
        if (TreeSearch* tree_search = search()) {
            tree_search->complete(leaf, answer, rng);
            return tree_search->handed_out() == 0;
        }
        if (!match->complete(answer, rng)) {
            stop("No legal tile received a prior above 0");  // check_answers rules this out
        }
        return true;
    }
    GameRecord take_record() {
        GameRecord record = self_play ? self_play->take_record() : match->take_record();
        self_play.reset();
        match.reset();
        return record;
    }
};

namespace {

// A softmax over these logits gives numbers (and, for the policy, one
// positive prior at least): no NaN, no +infinity, and something finite.
class UsableLogits {
public:
    void add(float x) {
        if (std::isnan(x) || x == std::numeric_limits<float>::infinity()) bad_ = true;
        if (std::isfinite(x)) finite_ = true;
    }
    bool usable() const { return !bad_ && finite_; }

private:
    bool bad_ = false;
    bool finite_ = false;
};

}  // namespace

Engine::Engine(EngineSettings settings)
    : settings_(std::move(settings)),
      games_(settings_.games),
      cells_(settings_.config.dim * settings_.config.dim),
      row_bytes_(polycorn::game_state_bytes(settings_.config.dim)),
      in_flight_(most_in_flight(settings_)),
      capacity_(in_flight_ * rows_per_game(settings_)),
      layout_(polycorn::layout_numbered(settings_.config.rep).value_or(polycorn::Layout::PlanesFirst)) {
    const Config& config = settings_.config;
    if (!polycorn::layout_numbered(config.rep)) stop("Invalid representation type");
    if (config.dim < polycorn::kMinDim || config.dim > polycorn::kMaxDim) stop("Invalid board size");
    if (settings_.parallel == 0) stop("An engine needs room for one game in flight at least");
    if (in_flight_ > kMostInFlight) stop("An engine holds at most 4294967295 games in flight");
    if (settings_.leaves_per_game == 0 || settings_.leaves_per_game > kMostLeavesPerGame) {
        stop("An engine hands out 1 to " + std::to_string(kMostLeavesPerGame) + " leaves per game and batch");
    }
    if (settings_.kind == EngineKind::Match) {
        if (settings_.seatings.empty()) stop("A match needs one seating at least");
        networks_ = 0;
        for (const Seats& seating : settings_.seatings) {
            for (const Seat& seat : seating) {
                if (seat.player == SeatPlayer::Network) networks_ = std::max<uint64_t>(networks_, seat.network + 1u);
            }
        }
    }
}

Engine::~Engine() = default;

uint64_t Engine::most_in_flight(const EngineSettings& settings) { return std::min(settings.parallel, settings.games); }

uint64_t Engine::rows_per_game(const EngineSettings& settings) {
    const bool searches = settings.kind == EngineKind::SelfPlay || settings.search;
    return searches ? std::max<uint64_t>(settings.leaves_per_game, 1) : 1;
}

uint64_t Engine::least_bytes_per_game(const EngineSettings& settings) {
    const uint64_t row = polycorn::game_state_bytes(settings.config.dim) + 1;  // its position and its network
    const uint64_t rows = rows_per_game(settings);
    // Its slot in two batches and, with several leaves, their leaves too.
    const uint64_t owners = (rows > 1 ? 4 : 2) * sizeof(uint32_t);
    return sizeof(std::unique_ptr<Slot>) + sizeof(Slot) + rows * (owners + 2 * row);
}

void Engine::start(Slot& slot) {
    slot.number = started_++;
    seed_game_rng(slot.rng, settings_.seed, settings_.first_game + slot.number);
    const Config& config = settings_.config;
    std::optional<SearchSettings> search;
    if (settings_.search) {
        search = search_settings(config, false);
        search->leaves = settings_.leaves_per_game;
    }
    switch (settings_.kind) {
        case EngineKind::SelfPlay:
            slot.self_play.emplace(config, settings_.cap, &scratch_, settings_.leaves_per_game);
            break;
        case EngineKind::Random: {
            Seats seats;
            for (uint64_t p = 1; p < polycorn::kPlayers; ++p) seats[p].player = SeatPlayer::Random;
            slot.match.emplace(config.dim, seats, search, &scratch_);
            break;
        }
        case EngineKind::Match: {
            const Seats& seats = settings_.seatings[slot.number % settings_.seatings.size()];
            slot.match.emplace(config.dim, seats, search, &scratch_);
            break;
        }
    }
}

bool Engine::advance_slot(uint32_t index, BatchRows rows, Clock::time_point until) {
    Slot& slot = *slots_[index];
    // The clock is read every few steps only (a step is a game's advance to
    // its next event); every call makes some progress, however late it is.
    for (bool first = true; !slot.waiting; first = false) {
        if (++steps_ % 4 == 0 && !first && Clock::now() >= until) return false;
        if (!slot.active()) {
            if (started_ == games_) return true;  // nothing left to start here
            start(slot);
        }
        switch (slot.advance()) {
            case GameStep::Evaluate: {
                const uint64_t row = row_slots_.size();
                slot.position().write_game_state(layout_, rows.planes + row * row_bytes_);
                rows.networks[row] = slot.network();
                row_slots_.push_back(index);
                if (capacity_ > in_flight_) row_leaves_.push_back(slot.last_leaf());
                slot.waiting = !slot.more_leaves();
                break;
            }
            case GameStep::Waiting: slot.waiting = true; break;
            case GameStep::Busy:
            case GameStep::TilePlayed: break;
            case GameStep::Finished:
                done_.push_back(FinishedGame{slot.number, slot.take_record()});
                ++finished_;
                break;
        }
    }
    return true;
}

bool Engine::fill_batch(BatchRows rows, Clock::time_point until) {
    if (pending_) return true;
    for (uint32_t i = 0;; ++i) {
        if (i == slots_.size()) {
            // A new place only for a game that starts in it at once.
            if (slots_.size() == in_flight_ || started_ == games_) break;
            slots_.push_back(std::make_unique<Slot>());
        }
        if (!advance_slot(i, rows, until)) return false;
    }
    pending_ = true;
    return true;
}

std::optional<std::string> Engine::check_answers(std::span<const float> policy, std::span<const float> values) const {
    if (!pending_) return "no batch is pending";
    const uint64_t n = row_slots_.size();
    if (policy.size() != n * cells_ || values.size() != n * kValueOutputs) {
        return "the answers do not fit the batch of " + std::to_string(n) + " positions";
    }
    for (uint64_t i = 0; i < n; ++i) {
        const float* row = policy.data() + i * cells_;
        UsableLogits legal;
        for (polycorn::Tile tile : slots_[row_slots_[i]]->pending_legal(row_leaf(i))) legal.add(row[tile]);
        if (!legal.usable()) {
            return "row " + std::to_string(i) +
                   ": the policy logits of the legal tiles hold a NaN or +inf, or nothing finite";
        }
        UsableLogits value;
        for (uint64_t k = 0; k < kValueOutputs; ++k) value.add(values[i * kValueOutputs + k]);
        if (!value.usable())
            return "row " + std::to_string(i) + ": the value logits hold a NaN or +inf, or nothing finite";
    }
    return std::nullopt;
}

std::optional<std::string> Engine::submit(std::span<const float> policy, std::span<const float> values, BatchRows next,
                                          Clock::time_point until) {
    if (auto error = check_answers(policy, values)) return error;
    answered_.swap(row_slots_);
    row_slots_.clear();
    answered_leaves_.swap(row_leaves_);
    row_leaves_.clear();
    pending_ = false;
    // Each game is completed and at once advanced to its next position, while
    // its tree and its position are still in the cache; once the clock has
    // passed `until` the rest are only completed, and fill_batch goes on.
    // The rows are taken from the last to the first, so that the games met
    // last in one batch, whose data the cache still holds, come first in the next.
    bool on_time = true;
    for (uint64_t i = answered_.size(); i-- > 0;) {
        Slot& slot = *slots_[answered_[i]];
        // A game's leaves are expanded once the last of them has its answer.
        const Logits answer{policy.subspan(i * cells_, cells_), values.subspan(i * kValueOutputs, kValueOutputs)};
        if (!slot.complete(answered_leaf(i), answer)) continue;
        slot.waiting = false;
        if (on_time && i % 8 == 0 && Clock::now() >= until) on_time = false;
        if (on_time) on_time = advance_slot(answered_[i], next, until);
    }
    evaluations_ += answered_.size();
    return std::nullopt;
}

std::vector<FinishedGame> Engine::take_finished() {
    std::vector<FinishedGame> out;
    out.swap(done_);
    return out;
}

}  // namespace self_play
