// The search and the games' state machines, driven by a fake network.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>

#include "answer.h"
#include "fake_network.h"
#include "fatal.h"
#include "match_game.h"
#include "self_play_game.h"
#include "tree_search.h"

namespace self_play {
namespace {

using polycorn::Game;
using polycorn::Player;
using test::FakeEvaluator;
using test::FakeNetwork;

Config small_config(uint64_t dim, uint64_t sims, uint64_t sample_moves) {
    return test::test_config(dim, 1, sims, sample_moves);
}

Rng seeded(uint64_t seed) {
    Rng rng;
    seed_game_rng(rng, seed, 0);
    return rng;
}

struct RecordCase {
    uint64_t dim;
    uint64_t sims;
    uint64_t sample_moves;
};

class SelfPlayRecord : public testing::TestWithParam<RecordCase> {};

// Replayed tile by tile, the record is a legal game with the payoff it
// claims, and every policy is a distribution over that position's legal tiles.
TEST_P(SelfPlayRecord, ReplaysLegallyWithItsPayoff) {
    const RecordCase c = GetParam();
    Rng rng = seeded(c.dim * 100 + c.sims);
    SelfPlayGame game(small_config(c.dim, c.sims, c.sample_moves));
    FakeEvaluator evaluator;
    test::play_out(game, evaluator, rng);
    ASSERT_TRUE(game.game().is_terminal());
    const GameRecord record = game.take_record();

    ASSERT_EQ(record.history.size(), record.policies.size());
    ASSERT_GT(record.history.size(), 0u);
    Game replay = Game::reset(c.dim);
    for (size_t i = 0; i < record.history.size(); ++i) {
        const auto [player, tile] = record.history[i];
        ASSERT_EQ(player, static_cast<int32_t>(replay.current_player)) << "move " << i;
        std::set<int32_t> tiles;
        float sum = 0.0f;
        for (const auto& [t, fraction] : record.policies[i]) {
            EXPECT_TRUE(replay.tile_moves.contains(static_cast<uint64_t>(t))) << "move " << i << " tile " << t;
            tiles.insert(t);
            sum += fraction;
        }
        EXPECT_EQ(tiles.size(), record.policies[i].size()) << "a tile twice in move " << i;
        EXPECT_TRUE(tiles.count(tile)) << "move " << i;
        EXPECT_NEAR(sum, 1.0f, 1e-5f) << "move " << i;
        ASSERT_EQ(replay.apply(static_cast<uint64_t>(tile)), std::nullopt) << "move " << i;
    }
    EXPECT_TRUE(replay.is_terminal());
    EXPECT_EQ(record.payoff, replay.get_payoff());
    EXPECT_FLOAT_EQ(std::accumulate(record.payoff.begin(), record.payoff.end(), 0.0f), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Settings, SelfPlayRecord,
                         testing::Values(RecordCase{5, 1, 0}, RecordCase{6, 8, 10}, RecordCase{7, 16, 30},
                                         RecordCase{9, 3, 1}));

// The first search of a game ends no simulation on a finished position: one
// evaluation for the root and one per simulation, each simulation one visit
// of the root and of one of its children.
TEST(TreeSearch, FirstSearchCountsEverySimulation) {
    for (bool noise : {false, true}) {
        const Game game = Game::reset(20);
        Tree tree;
        TreeSearch search(search_settings(small_config(20, 50, 0), noise));
        Rng rng = seeded(7);
        FakeEvaluator evaluator;
        Answer answer;
        search.begin(game, tree);
        SearchStep step;
        while ((step = search.advance(rng)) != SearchStep::Done) {
            ASSERT_EQ(step, SearchStep::Evaluate);
            evaluator.evaluate(search.position(), 0, answer);
            search.complete(answer.logits(), rng);
        }
        EXPECT_EQ(evaluator.asked[0], 51u);
        EXPECT_EQ(tree.root().visit_count, 50u);
        uint32_t child_visits = 0;
        for (const Node& child : tree.children(tree.root())) child_visits += child.visit_count;
        EXPECT_EQ(child_visits, 50u);
        EXPECT_EQ(tree.root().child_count, game.tile_moves.size());
    }
}

// Drives one search with a fake network, each batch of leaves answered
// together; the largest batch.
uint32_t run_search(TreeSearch& search, const Game& game, Tree& tree, FakeEvaluator& evaluator, Rng& rng) {
    std::vector<Answer> answers(1);
    uint32_t held = 0;
    uint32_t largest = 0;
    search.begin(game, tree);
    for (;;) {
        const SearchStep step = search.advance(rng);
        if (step == SearchStep::Done) return largest;
        if (step == SearchStep::Busy) continue;
        if (step == SearchStep::Evaluate) {
            if (answers.size() == held) answers.emplace_back();
            evaluator.evaluate(search.position(), 0, answers[held++]);
            if (!search.full()) continue;
        }
        largest = std::max(largest, held);
        test::complete_leaves(search, answers, held, rng);
    }
}

uint32_t child_visits(const Tree& tree) {
    uint32_t total = 0;
    for (const Node& child : tree.children(tree.root())) total += child.visit_count;
    return total;
}

// However many leaves a batch takes, every search of a whole game adds
// exactly its simulations to the root and its children (the virtual losses
// all taken back), with finished positions and leaves met twice in one batch
// (a ranked network leaves one child per node) along the way.
TEST(TreeSearch, EveryLeafCountIsExactlyTheSimulations) {
    struct Case {
        uint32_t leaves;
        uint64_t sims;
        bool ranked;
    };
    for (const Case c :
         {Case{1, 10, false}, Case{2, 7, false}, Case{8, 30, false}, Case{64, 100, false}, Case{4, 9, true}}) {
        SCOPED_TRACE(testing::Message() << c.leaves << " leaves, " << c.sims << " simulations, ranked " << c.ranked);
        SearchSettings settings = search_settings(small_config(7, c.sims, 0), true);
        settings.leaves = c.leaves;
        TreeSearch search(settings);
        FakeEvaluator evaluator(FakeNetwork{.ranked = c.ranked});
        Rng rng = seeded(c.leaves);
        Game game = Game::reset(7);
        Tree tree;
        uint32_t largest = 0;
        while (!game.is_terminal()) {
            const uint32_t root_before = tree.root().visit_count;
            const uint32_t children_before = tree.root().child_count == 0 ? 0 : child_visits(tree);
            largest = std::max(largest, run_search(search, game, tree, evaluator, rng));
            ASSERT_EQ(tree.root().visit_count - root_before, c.sims);
            ASSERT_EQ(child_visits(tree) - children_before, c.sims);
            ASSERT_LE(largest, c.leaves);
            uint32_t best = tree.root().first_child;
            for (uint32_t k = 0; k < tree.root().child_count; ++k) {
                if (tree.node(tree.root().first_child + k).visit_count > tree.node(best).visit_count)
                    best = tree.root().first_child + k;
            }
            game.apply(tree.node(best).tile);
            tree.keep_subtree(best);
        }
        // A batch of several leaves happened where there was room for one.
        if (c.leaves > 1 && !c.ranked) {
            EXPECT_GT(largest, 1u);
        }
    }
}

// With one child per node the tree is one line of play: kept from move to
// move, it needs exactly one evaluation per position of the game, and every
// simulation past the end of the line takes the payoff without asking.
TEST(TreeSearch, KeptTreeAsksOncePerPosition) {
    for (uint64_t sims : {1, 7, 200}) {
        Rng rng = seeded(sims);
        SelfPlayGame game(small_config(6, sims, 0));
        FakeEvaluator evaluator(FakeNetwork{.ranked = true});
        test::play_out(game, evaluator, rng);
        const GameRecord record = game.take_record();
        EXPECT_EQ(evaluator.asked[0], record.history.size()) << sims << " simulations";
        for (const PolicyEntry& entry : record.policies) ASSERT_EQ(entry.size(), 1u);
    }
}

// With the playout cap, every move past the sampled opening gets either the
// full search or the cheap one: sims_per_move new simulations and a policy
// target, or cheap_sims and a zero policy over the same legal tiles. Early in
// a 9 x 9 game no simulation reaches the end, so each asks once (the first
// move also for the root).
TEST(PlayoutCap, FullSearchesAloneLeaveAPolicyTarget) {
    constexpr uint64_t sims = 24, cheap_sims = 3, sample_moves = 5, early_moves = 20;
    SelfPlayGame game(small_config(9, sims, sample_moves), PlayoutCap{0.4f, cheap_sims});
    Rng rng = seeded(11);
    FakeEvaluator evaluator;
    Answer answer;
    std::vector<uint64_t> asked_per_move;
    uint64_t asked = 0;
    for (bool finished = false; !finished;) {
        switch (game.advance(rng)) {
            case GameStep::Evaluate:
                evaluator.evaluate(game.position(), 0, answer);
                game.complete(answer.logits(), rng);
                ++asked;
                break;
            case GameStep::Busy: break;
            case GameStep::TilePlayed:
                asked_per_move.push_back(asked);
                asked = 0;
                break;
            case GameStep::Finished: finished = true; break;
        }
    }
    const GameRecord record = game.take_record();
    ASSERT_EQ(record.policies.size(), asked_per_move.size());
    ASSERT_GT(record.policies.size(), early_moves);
    uint64_t full = 0, cheap = 0;
    for (uint64_t i = 0; i < record.policies.size(); ++i) {
        float sum = 0.0f;
        for (const auto& [tile, fraction] : record.policies[i]) sum += fraction;
        const bool targeted = sum > 0.0f;
        if (targeted) {
            EXPECT_NEAR(sum, 1.0f, 1e-5f) << "move " << i;
        } else {
            EXPECT_EQ(sum, 0.0f) << "move " << i;
        }
        if (i + 1 < sample_moves) EXPECT_TRUE(targeted) << "opening move " << i;
        if (i < early_moves) {
            EXPECT_EQ(asked_per_move[i], (targeted ? sims : cheap_sims) + (i == 0 ? 1 : 0)) << "move " << i;
        }
        if (i + 1 >= sample_moves) ++(targeted ? full : cheap);
    }
    EXPECT_GT(full, 0u);
    EXPECT_GT(cheap, full);  // a share of 0.4 over some 60 moves
}

// A position with each player to move in turn: the value output is turned
// so that entry k lands on player (p + k) mod 4.
TEST(AnswerReader, ValuesBelongToAbsolutePlayers) {
    Game game = Game::reset(8);
    Rng rng = seeded(3);
    for (uint64_t p = 0; p < polycorn::kPlayers; ++p) {
        while (game.current_player != Player{p}) game.apply(game.get_legal_tiles().front());
        const std::vector<float> policy(64, 0.0f);
        const std::vector<float> values{0.0f, 1.0f, 2.0f, 3.0f};
        const std::vector<float> relative = softmax(values);
        Tree tree;
        AnswerReader reader;
        const ValueVector& absolute = reader.expand(tree, Tree::kRoot, game, Logits{policy, values}, rng);
        ASSERT_EQ(absolute.size(), 4u);
        for (uint64_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(absolute[(k + p) % 4], relative[k]) << "player " << p;
        EXPECT_EQ(tree.root().child_count, game.tile_moves.size());
    }
}

// Noise needs a positive concentration, but only a search that draws it.
TEST(TreeSearch, NoiseNeedsPositiveConcentration) {
    for (bool noise : {true, false}) {
        Config config = small_config(20, 2, 0);
        config.dirichlet_alpha = 0.0f;
        const Game game = Game::reset(20);
        Tree tree;
        TreeSearch search(search_settings(config, noise));
        Rng rng = seeded(1);
        FakeEvaluator evaluator;
        Answer answer;
        search.begin(game, tree);
        ASSERT_EQ(search.advance(rng), SearchStep::Evaluate);
        evaluator.evaluate(search.position(), 0, answer);
        search.complete(answer.logits(), rng);
        if (noise) {
            EXPECT_THROW(
                {
                    try {
                        search.advance(rng);
                    } catch (const FatalStop& e) {
                        EXPECT_STREQ(e.what(), "Noise should be generated ok");
                        throw;
                    }
                },
                FatalStop);
        } else {
            EXPECT_EQ(search.advance(rng), SearchStep::Evaluate);
        }
    }
}

// Runs one search of game to its end; answer(position, policy, values)
// writes the network's logits for a position.
template <class Network>
void search_once(const Game& game, Tree& tree, uint64_t sims, Network&& answer) {
    TreeSearch search(search_settings(small_config(game.board.dim, sims, 0), false));
    Rng rng = seeded(sims);
    std::vector<float> policy(game.board.cells());
    std::vector<float> values(4);
    search.begin(game, tree);
    for (SearchStep step; (step = search.advance(rng)) != SearchStep::Done;) {
        if (step != SearchStep::Evaluate) continue;
        std::fill(policy.begin(), policy.end(), 0.0f);
        std::fill(values.begin(), values.end(), 0.0f);
        answer(search.position(), policy, values);
        search.complete(Logits{policy, values}, rng);
    }
}

const Node& most_visited(const Tree& tree) {
    const Node* best = &tree.children(tree.root()).front();
    for (const Node& child : tree.children(tree.root())) {
        if (child.visit_count > best->visit_count) best = &child;
    }
    return *best;
}

// Player 0 has laid cells 0 to 3 of its first piece; each of its legal tiles
// completes a piece and hands the turn on, and only cell 4 wins (the values,
// relative to the player to move, say that whoever owns cell 4 wins). The
// search must credit that tile to the player who lays it.
TEST(TreeSearch, CreditsACompletingTileToItsMover) {
    Game game = Game::reset(7);
    for (polycorn::Tile t : {0, 1, 2, 3}) ASSERT_EQ(game.apply(t), std::nullopt);
    ASSERT_EQ(game.current_player, Player{0});
    ASSERT_TRUE(game.tile_moves.contains(4));
    auto owner_of_cell_4_wins = [](const Game& position, std::vector<float>&, std::vector<float>& values) {
        const uint8_t owner = position.board.grid[4] & polycorn::kOwnerBits;
        if (owner == 0) return;
        const uint64_t player = owner - 1u;
        values[(player + 4 - position.current_player) % 4] = 20.0f;
    };
    for (uint64_t sims : {16, 64, 256}) {
        Tree tree;
        search_once(game, tree, sims, owner_of_cell_4_wins);
        EXPECT_EQ(most_visited(tree).tile, 4u) << sims << " simulations";
    }
}

// Seeded random play until the player to move, not player 0 and with
// another payoff than player 0's at the end, has a tile that ends the game.
// Returns that position and tile.
std::pair<Game, polycorn::Tile> one_tile_from_a_finish(uint64_t dim) {
    for (uint64_t seed = 0; seed < 200; ++seed) {
        Rng rng = seeded(seed);
        Game game = Game::reset(dim);
        while (!game.is_terminal()) {
            if (game.current_player != Player{0}) {
                for (polycorn::Tile t : game.get_legal_tiles()) {
                    Game next = game;
                    next.apply(t);
                    const auto payoff = next.get_payoff();
                    if (next.is_terminal() && payoff[game.current_player] != payoff[0]) return {game, t};
                }
            }
            const auto legal = game.get_legal_tiles();
            game.apply(legal[uniform_index(rng, legal.size())]);
        }
    }
    ADD_FAILURE() << "no such position";
    return {Game::reset(dim), 0};
}

// A finished position is credited with the payoff of the player who moved
// into it, every time a simulation reaches it.
TEST(TreeSearch, CreditsAFinishedPositionToItsMover) {
    const auto [game, last_tile] = one_tile_from_a_finish(4);
    Game finished = game;
    finished.apply(last_tile);
    const float mover_payoff = finished.get_payoff()[game.current_player];
    Tree tree;
    search_once(game, tree, 64, [](const Game&, std::vector<float>&, std::vector<float>&) {});
    const std::optional<uint32_t> found = tree.child(tree.root(), last_tile);
    ASSERT_TRUE(found);
    const Node* leaf = &tree.node(*found);
    ASSERT_GT(leaf->visit_count, 0u);
    EXPECT_EQ(leaf->child_count, 0u);
    EXPECT_EQ(leaf->value_sum, mover_payoff * static_cast<float>(leaf->visit_count));
}

// Without a search a network plays the legal tile of highest prior, that is
// of highest logit, and every question goes to the network of the seat to move.
TEST(MatchGame, GreedyPlaysTheBestLegalTileOfTheSeatsNetwork) {
    for (const auto& networks : {std::array<uint8_t, 4>{0, 1, 1, 1}, std::array<uint8_t, 4>{2, 0, 1, 0}}) {
        MatchGame match(7, test::network_seats(networks), std::nullopt);
        Rng rng = seeded(5);
        FakeEvaluator evaluator;
        Answer answer;
        std::vector<uint64_t> tiles_per_network(3, 0);
        for (GameStep step; (step = match.advance(rng)) != GameStep::Finished;) {
            ASSERT_EQ(step, GameStep::Evaluate);
            const Game& position = match.position();
            ASSERT_EQ(match.network(), networks[position.current_player]);
            evaluator.evaluate(position, match.network(), answer);
            polycorn::Tile best = 0;
            float best_logit = -INFINITY;
            position.tile_moves.for_each_key([&](polycorn::Tile t) {
                if (answer.policy[t] > best_logit) {
                    best_logit = answer.policy[t];
                    best = t;
                }
            });
            ++tiles_per_network[match.network()];
            ASSERT_TRUE(match.complete(answer.logits(), rng));
            ASSERT_EQ(match.history().back().second, static_cast<int32_t>(best));
        }
        uint64_t asked = 0;
        for (uint64_t n = 0; n < evaluator.asked.size(); ++n) {
            EXPECT_EQ(evaluator.asked[n], tiles_per_network[n]);
            asked += evaluator.asked[n];
        }
        EXPECT_EQ(asked, match.history().size());
    }
}

// Random seats never ask; with a search the network asks at most once for
// the root and once per simulation, and the tiles still make a legal game.
TEST(MatchGame, RandomSeatsAndSearchingNetworks) {
    for (bool searching : {false, true}) {
        Seats seats;
        for (uint64_t p = 1; p < 4; ++p) seats[p].player = SeatPlayer::Random;
        const std::optional<SearchSettings> search =
            searching ? std::optional(search_settings(small_config(7, 6, 0), false)) : std::nullopt;
        MatchGame match(7, seats, search);
        Rng rng = seeded(11);
        FakeEvaluator evaluator;
        test::play_out(match, evaluator, rng);
        ASSERT_TRUE(match.game().is_terminal());
        const GameRecord record = match.take_record();
        uint64_t network_tiles = 0;
        Game replay = Game::reset(7);
        for (const auto& [player, tile] : record.history) {
            network_tiles += player == 0;
            ASSERT_EQ(replay.apply(static_cast<uint64_t>(tile)), std::nullopt);
        }
        EXPECT_EQ(record.payoff, replay.get_payoff());
        if (searching) {
            EXPECT_GT(evaluator.asked[0], 0u);
            EXPECT_LE(evaluator.asked[0], network_tiles * 7);
        } else {
            EXPECT_EQ(evaluator.asked[0], network_tiles);
        }
    }
}

}  // namespace
}  // namespace self_play
