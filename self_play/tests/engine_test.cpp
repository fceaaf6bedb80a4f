// The batched engine, answered by a fake network that reads the batch rows.

#include "engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "fake_network.h"
#include "network_sizes.h"

namespace self_play {
namespace {

using polycorn::Game;
using test::FakeEvaluator;
using test::FakeNetwork;

Config config_for(uint64_t dim, uint64_t rep, uint64_t sims) { return test::test_config(dim, rep, sims, 8); }

// Plays every game of an engine, answering each row from its bytes.
class Driver {
public:
    explicit Driver(EngineSettings settings, FakeNetwork network = {})
        : engine(std::move(settings)),
          planes(engine.capacity() * engine.row_bytes()),
          networks(engine.capacity()),
          network_(network) {}

    // Fills the next batch, in slices when `sliced`; its size.
    uint64_t fill(bool sliced = false) {
        const BatchRows rows{planes.data(), networks.data()};
        if (sliced) {
            // Every call in the past does a few steps and stops.
            while (!engine.fill_batch(rows, Clock::time_point::min())) ++slices;
        } else {
            EXPECT_TRUE(engine.fill_batch(rows, Clock::time_point::max()));
        }
        return engine.batch_size();
    }

    // The fake network's answers for the batch.
    void answer(std::vector<float>& policy, std::vector<float>& values) const {
        const uint64_t n = engine.batch_size();
        policy.resize(n * engine.cells());
        values.resize(n * kValueOutputs);
        for (uint64_t i = 0; i < n; ++i) {
            network_.answer({planes.data() + i * engine.row_bytes(), engine.row_bytes()}, engine.cells(),
                            policy.data() + i * engine.cells(), values.data() + i * kValueOutputs);
        }
    }

    // Answers the pending batch and, unless sliced, fills the next one with it.
    std::optional<std::string> submit(const std::vector<float>& policy, const std::vector<float>& values,
                                      bool sliced = false) {
        return engine.submit(policy, values, BatchRows{planes.data(), networks.data()},
                             sliced ? Clock::time_point::min() : Clock::time_point::max());
    }

    std::map<uint64_t, GameRecord> play_all(bool sliced = false) {
        std::vector<float> policy, values;
        while (fill(sliced) > 0) {
            EXPECT_LE(engine.batch_size(), engine.capacity());
            largest = std::max(largest, engine.batch_size());
            for (uint64_t i = 0; i < engine.batch_size(); ++i) ++rows_per_network[networks[i]];
            answer(policy, values);
            EXPECT_EQ(submit(policy, values, sliced), std::nullopt);
        }
        std::map<uint64_t, GameRecord> out;
        for (FinishedGame& game : engine.take_finished()) out.emplace(game.number, std::move(game.record));
        return out;
    }

    Engine engine;
    std::vector<uint8_t> planes;
    std::vector<uint8_t> networks;
    std::map<uint8_t, uint64_t> rows_per_network;
    uint64_t slices = 0;
    uint64_t largest = 0;  // rows of the largest batch

private:
    FakeNetwork network_;
};

constexpr Seat kRandom{SeatPlayer::Random, 0};
constexpr Seat kGreedy{SeatPlayer::Greedy, 0};
constexpr Seat kLookahead{SeatPlayer::Lookahead, 0};
constexpr Seat network(uint8_t n) { return Seat{SeatPlayer::Network, n}; }

// Two networks, one per seat or three.
const std::vector<Seats> kNetworkSeatings{test::network_seats({0, 1, 1, 1}), test::network_seats({1, 0, 1, 1})};
// A network among reference players, and a game of reference players only.
const std::vector<Seats> kReferenceSeatings{{kGreedy, network(0), kLookahead, kRandom},
                                            {kLookahead, kGreedy, kRandom, kGreedy}};

EngineSettings settings_for(EngineKind kind, bool search, uint64_t parallel, uint64_t rep = 1,
                            const std::vector<Seats>& seatings = kNetworkSeatings, uint32_t leaves = 1) {
    EngineSettings settings;
    settings.leaves_per_game = leaves;
    settings.config = config_for(7, rep, 6);
    settings.games = 6;
    settings.parallel = parallel;
    settings.kind = kind;
    settings.search = search;
    settings.seed = 20261218;
    if (kind == EngineKind::Match) settings.seatings = seatings;
    return settings;
}

struct KindCase {
    const char* name;
    EngineKind kind;
    bool search;
    const std::vector<Seats>* seatings = &kNetworkSeatings;
    uint32_t leaves = 1;

    EngineSettings settings(uint64_t parallel) const {
        return settings_for(kind, search, parallel, 1, *seatings, leaves);
    }
};

class EngineKinds : public testing::TestWithParam<KindCase> {};

// A game's course depends on its seed and on the answers for its own
// positions only: not on how many games share the batches.
TEST_P(EngineKinds, GamesDoNotDependOnTheGamesBesideThem) {
    const KindCase c = GetParam();
    const auto alone = Driver(c.settings(1)).play_all();
    ASSERT_EQ(alone.size(), 6u);
    for (uint64_t parallel : {4, 6, 100}) {
        const auto together = Driver(c.settings(parallel)).play_all();
        EXPECT_EQ(together, alone) << parallel << " in flight";
    }
}

// A batch filled in many short slices is the batch filled at once.
TEST_P(EngineKinds, SlicedFillingPlaysTheSameGames) {
    const KindCase c = GetParam();
    Driver sliced(c.settings(6));
    EXPECT_EQ(sliced.play_all(true), Driver(c.settings(6)).play_all());
    EXPECT_GT(sliced.slices, 0u);
}

// The engine and the one-at-a-time driver play the same game from the same
// seed and answers: the search behind them is one.
TEST_P(EngineKinds, EngineAndSingleGameAgree) {
    const KindCase c = GetParam();
    EngineSettings settings = c.settings(4);
    const auto batched = Driver(settings).play_all();
    for (uint64_t g = 0; g < settings.games; ++g) {
        Rng rng;
        seed_game_rng(rng, settings.seed, g);
        FakeEvaluator evaluator;
        GameRecord record;
        if (c.kind == EngineKind::SelfPlay) {
            SelfPlayGame game(settings.config, nullptr, c.leaves);
            test::play_out(game, evaluator, rng);
            record = game.take_record();
        } else {
            Seats seats;
            if (c.kind == EngineKind::Random) seats = {network(0), kRandom, kRandom, kRandom};
            if (c.kind == EngineKind::Match) seats = settings.seatings[g % 2];
            std::optional<SearchSettings> search;
            if (c.search) {
                search = search_settings(settings.config, false);
                search->leaves = c.leaves;
            }
            MatchGame match(settings.config.dim, seats, search);
            test::play_out(match, evaluator, rng);
            record = match.take_record();
        }
        EXPECT_EQ(batched.at(g), record) << "game " << g;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EngineKinds,
    testing::Values(KindCase{"selfplay", EngineKind::SelfPlay, false}, KindCase{"random", EngineKind::Random, false},
                    KindCase{"random_searched", EngineKind::Random, true}, KindCase{"match", EngineKind::Match, false},
                    KindCase{"match_searched", EngineKind::Match, true},
                    KindCase{"reference", EngineKind::Match, false, &kReferenceSeatings},
                    KindCase{"reference_searched", EngineKind::Match, true, &kReferenceSeatings},
                    KindCase{"selfplay_4_leaves", EngineKind::SelfPlay, false, &kNetworkSeatings, 4},
                    KindCase{"match_searched_3_leaves", EngineKind::Match, true, &kNetworkSeatings, 3},
                    KindCase{"random_searched_64_leaves", EngineKind::Random, true, &kNetworkSeatings, 64}),
    [](const auto& info) { return std::string(info.param.name); });

// Several leaves per game fill batches of more rows than games in flight,
// never more than the engine's capacity, and cost nothing to the records'
// soundness; one game alone still fills batches of several rows.
TEST(Engine, SeveralLeavesPerGameFillLargerBatches) {
    for (uint64_t parallel : {1, 3}) {
        EngineSettings settings = settings_for(EngineKind::SelfPlay, false, parallel, 1, kNetworkSeatings, 4);
        settings.config.sims_per_move = 24;
        Driver driver(settings);
        EXPECT_EQ(driver.engine.capacity(), 4 * parallel);
        const auto games = driver.play_all();
        EXPECT_EQ(games.size(), settings.games);
        EXPECT_GT(driver.largest, parallel);
        for (const auto& [number, record] : games) EXPECT_EQ(record.history.size(), record.policies.size());
    }
}

// Rows go to the network of the seat to move: in a greedy match every tile of
// a seat is one row of its network.
TEST(Engine, MatchRowsNameTheSeatsNetwork) {
    Driver driver(settings_for(EngineKind::Match, false, 6));
    const auto games = driver.play_all();
    std::map<uint8_t, uint64_t> tiles;
    for (const auto& [number, record] : games) {
        const auto& seating = number % 2 == 0 ? std::array<uint8_t, 4>{0, 1, 1, 1} : std::array<uint8_t, 4>{1, 0, 1, 1};
        for (const auto& [player, tile] : record.history) ++tiles[seating[player]];
    }
    EXPECT_EQ(driver.rows_per_network, tiles);
    EXPECT_EQ(driver.engine.networks(), 2u);
}

// Every row holds the encoding of its game's position: in a greedy game
// against random players, one row per tile of player 0, in order.
TEST(Engine, RowsHoldTheEncodingOfThePositions) {
    for (uint64_t rep : {1, 2}) {
        Driver driver(settings_for(EngineKind::Random, false, 1, rep));
        std::vector<std::vector<uint8_t>> rows;
        std::vector<float> policy, values;
        while (driver.fill() > 0) {
            ASSERT_EQ(driver.engine.batch_size(), 1u);
            rows.emplace_back(driver.planes.begin(), driver.planes.begin() + driver.engine.row_bytes());
            driver.answer(policy, values);
            ASSERT_EQ(driver.submit(policy, values), std::nullopt);
        }
        const auto games = driver.engine.take_finished();
        ASSERT_EQ(games.size(), 6u);
        size_t next = 0;
        for (const FinishedGame& game : games) {
            Game replay = Game::reset(7);
            for (const auto& [player, tile] : game.record.history) {
                if (player == 0) {
                    ASSERT_LT(next, rows.size());
                    EXPECT_EQ(rows[next++], replay.get_game_state(*polycorn::layout_numbered(rep)).data)
                        << "rep " << rep << ", game " << game.number;
                }
                replay.apply(static_cast<uint64_t>(tile));
            }
        }
        EXPECT_EQ(next, rows.size());
    }
}

struct BadAnswer {
    const char* name;
    // Spoils the answers for the batch; planes shows the rows (plane-major).
    void (*spoil)(std::vector<float>& policy, std::vector<float>& values, const uint8_t* planes, uint64_t cells);
};

uint64_t first_legal(const uint8_t* row, uint64_t cells) {
    for (uint64_t t = 0; t < cells; ++t) {
        if (row[4 * cells + t]) return t;
    }
    return 0;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

const BadAnswer kBadAnswers[] = {
    {"nan_at_a_legal_tile",
     [](auto& p, auto&, const uint8_t* planes, uint64_t cells) { p[first_legal(planes, cells)] = std::nanf(""); }},
    {"inf_at_a_legal_tile",
     [](auto& p, auto&, const uint8_t* planes, uint64_t cells) { p[first_legal(planes, cells)] = kInf; }},
    {"no_finite_legal_logit",
     [](auto& p, auto&, const uint8_t*, uint64_t cells) { std::fill(p.begin(), p.begin() + cells, -kInf); }},
    {"nan_value", [](auto&, auto& v, const uint8_t*, uint64_t) { v[3] = std::nanf(""); }},
    {"no_finite_value", [](auto&, auto& v, const uint8_t*, uint64_t) { std::fill(v.begin(), v.begin() + 4, -kInf); }},
    {"policy_too_short", [](auto& p, auto&, const uint8_t*, uint64_t) { p.pop_back(); }},
    {"values_too_long", [](auto&, auto& v, const uint8_t*, uint64_t) { v.push_back(0.0f); }},
};

// An answer the games cannot use is refused and changes nothing: answered
// well afterwards, the games are those of an engine never answered badly.
TEST(Engine, RefusedAnswersChangeNothing) {
    const auto settings = settings_for(EngineKind::SelfPlay, false, 3);
    const auto expected = Driver(settings).play_all();
    for (const BadAnswer& bad : kBadAnswers) {
        Driver driver(settings);
        std::vector<float> policy, values;
        uint64_t batches = 0;
        std::map<uint64_t, GameRecord> games;
        while (driver.fill() > 0) {
            driver.answer(policy, values);
            if (batches++ % 5 == 2) {
                std::vector<float> spoilt_policy = policy, spoilt_values = values;
                bad.spoil(spoilt_policy, spoilt_values, driver.planes.data(), driver.engine.cells());
                EXPECT_NE(driver.submit(spoilt_policy, spoilt_values), std::nullopt) << bad.name;
                EXPECT_TRUE(driver.engine.batch_pending()) << bad.name;
            }
            ASSERT_EQ(driver.submit(policy, values), std::nullopt) << bad.name;
        }
        for (FinishedGame& game : driver.engine.take_finished()) games.emplace(game.number, std::move(game.record));
        EXPECT_EQ(games, expected) << bad.name;
    }
}

// Infinitely small logits are fine where a finite one remains.
TEST(Engine, MinusInfinityMasksTiles) {
    Driver driver(settings_for(EngineKind::SelfPlay, false, 2));
    std::vector<float> policy, values;
    ASSERT_EQ(driver.fill(), 2u);
    driver.answer(policy, values);
    const uint64_t cells = driver.engine.cells();
    for (uint64_t t = 0; t < cells; ++t) {
        if (!driver.planes[4 * cells + t]) policy[t] = -kInf;
    }
    policy[first_legal(driver.planes.data(), cells)] = -kInf;
    values[0] = -kInf;
    EXPECT_EQ(driver.submit(policy, values), std::nullopt);
    EXPECT_EQ(driver.submit(policy, values), std::string("no batch is pending"));
}

// Counters, batch sizes and the empty batch once all games are over.
TEST(Engine, BatchesShrinkToNothing) {
    EngineSettings settings = settings_for(EngineKind::Random, false, 4);
    settings.games = 9;
    Driver driver(settings);
    std::vector<float> policy, values;
    uint64_t rows = 0;
    while (uint64_t n = driver.fill()) {
        EXPECT_LE(n, 4u);
        EXPECT_EQ(n, driver.engine.started() - driver.engine.finished());
        EXPECT_EQ(driver.fill(), n);  // the pending batch again
        rows += n;
        driver.answer(policy, values);
        ASSERT_EQ(driver.submit(policy, values), std::nullopt);
        EXPECT_EQ(driver.engine.evaluations(), rows);
    }
    EXPECT_EQ(driver.engine.started(), 9u);
    EXPECT_EQ(driver.engine.finished(), 9u);
    EXPECT_EQ(driver.fill(), 0u);
    std::set<uint64_t> numbers;
    for (const FinishedGame& game : driver.engine.take_finished()) numbers.insert(game.number);
    EXPECT_EQ(numbers, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(driver.engine.take_finished().empty());
}

}  // namespace
}  // namespace self_play
