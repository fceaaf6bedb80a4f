// Plays many random games to the end and checks, after every tile, the board's
// own consistency, the move cache against placements found by brute force, the
// scores and the end state.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "game.h"
#include "test_util.h"

namespace polycorn {
namespace {

using test::all_legal_placements;
using test::covered_cells;

// What the cache must hold: the placements of the turn's start that cover
// every tile laid since, keyed by their cells not yet laid.
std::map<uint64_t, std::set<Placement>> expected_cache(const Board& board, Player player,
                                                       const std::set<Placement>& turn_start,
                                                       const std::vector<uint64_t>& laid) {
    std::map<uint64_t, std::set<Placement>> out;
    for (const Placement& p : turn_start) {
        const auto cells = covered_cells(board, player, p);
        const bool through_all = std::all_of(laid.begin(), laid.end(), [&](uint64_t t) {
            return std::find(cells.begin(), cells.end(), t) != cells.end();
        });
        if (!through_all) continue;
        for (uint64_t c : cells) {
            if (std::find(laid.begin(), laid.end(), c) == laid.end()) out[c].insert(p);
        }
    }
    return out;
}

void check_scores(const Game& game) {
    std::array<int32_t, 4> laid{};
    for (const auto& [player, tile] : game.history) ++laid[player];
    const auto scores = game.board.get_scores(game.last_piece_sizes);
    for (uint64_t p = 0; p < 4; ++p) {
        int32_t expected = laid[p] - 89;
        if (game.board.pieces[p].empty()) expected = laid[p] - (game.last_piece_sizes[p] == 1 ? 69 : 74);
        EXPECT_EQ(scores[p], expected);
    }
}

// Plays a copy of a game to the end on a random stream of its own. The copy
// starts out sharing the original's move tables, and each of its turn starts
// derives a new one from them: each must equal a search from scratch, and
// nothing the copy does may reach the original.
void play_fork(const Game& game, uint64_t seed) {
    const Game::TurnTables tables_before = *game.turn_tables;
    const auto cache_before = test::cache_of(game.tile_moves);
    Game fork = game;
    std::mt19937_64 rng(seed);
    for (;;) {
        const Player mover = fork.current_player;
        const uint64_t pieces_before = fork.board.pieces[mover].size();
        if (!test::random_step(fork, rng)) break;
        if (test::piece_completed(fork, mover, pieces_before)) {
            ASSERT_EQ(test::cache_of(fork.tile_moves), test::cache_of(get_tile_moves(fork.board, fork.current_player)))
                << "fork " << seed << " at tile " << fork.history.size();
        }
    }
    EXPECT_EQ(*game.turn_tables, tables_before) << "fork " << seed;
    EXPECT_EQ(test::cache_of(game.tile_moves), cache_before) << "fork " << seed;
}

void play_and_check(uint64_t dim, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Game game = Game::reset(dim);
    auto turn_start = all_legal_placements(game.board, Player{0});
    std::vector<uint64_t> laid;
    size_t steps = 0;
    while (!game.is_terminal()) {
        const Player mover = game.current_player;
        const size_t pieces_before = game.board.pieces[mover].size();
        ASSERT_EQ(test::cache_of(game.tile_moves), expected_cache(game.board, mover, turn_start, laid))
            << "dim " << dim << " seed " << seed << " step " << steps;

        // A copy taken now must not see what happens to the original.
        const Game copy = game;
        ASSERT_TRUE(test::random_step(game, rng));
        const auto fault = game.board.consistency_fault();
        ASSERT_FALSE(fault) << *fault << " (dim " << dim << " seed " << seed << " step " << steps << ")";
        laid.push_back(static_cast<uint64_t>(game.history.back().second));
        EXPECT_EQ(copy.history.size() + 1, game.history.size());
        EXPECT_EQ(copy.board.grid[laid.back()] & kOwnerBits, 0);
        ++steps;

        if (game.board.pieces[mover].size() != pieces_before) {  // the piece is complete
            EXPECT_EQ(pieces_before - 1, game.board.pieces[mover].size());
            EXPECT_EQ(static_cast<size_t>(game.last_piece_sizes[mover]), laid.size());
            laid.clear();
            turn_start = all_legal_placements(game.board, game.current_player);
            if (!game.is_terminal()) {
                EXPECT_FALSE(turn_start.empty());
            }
            if (game.history.size() % 23 == 0) play_fork(game, seed * 1000 + game.history.size());
        } else {
            EXPECT_EQ(game.current_player, mover);
        }
        for (uint64_t p = 0; p < 4; ++p) {
            if (game.finished[p]) {
                EXPECT_TRUE(all_legal_placements(game.board, Player{p}).empty());
            }
        }
        check_scores(game);
    }
    EXPECT_TRUE(game.get_legal_tiles().empty());
    EXPECT_TRUE(laid.empty());
    for (uint64_t p = 0; p < 4; ++p) EXPECT_TRUE(all_legal_placements(game.board, Player{p}).empty());
    const auto payoff = game.get_payoff();
    float total = 0;
    for (float v : payoff) total += v;
    EXPECT_NEAR(total, 1.0f, 1e-6f);
}

// On a large board the game is played for its first turns only, which reach
// every edge: the first few turn starts, while the players have few corner
// cells, are checked against a search by brute force (near the corner cells),
// every turn start against a search from scratch, and every tile against the
// placements of its turn start.
void play_large_and_check(Dim dim, uint64_t seed) {
    constexpr int kBruteForceTurns = 8;
    constexpr int kTurns = 32;
    std::mt19937_64 rng(seed);
    Game game = Game::reset(dim);
    std::set<Placement> turn_start;
    std::vector<uint64_t> laid;
    int turns = 0;
    bool new_turn = true;
    while (!game.is_terminal() && turns < kTurns) {
        const Player mover = game.current_player;
        if (new_turn) {
            const TileMoves fresh = get_tile_moves(game.board, mover);
            const auto all = fresh.all_placements();
            turn_start = {all.begin(), all.end()};
            if (turns++ < kBruteForceTurns) {
                ASSERT_EQ(turn_start, test::legal_placements_near_corners(game.board, mover))
                    << "dim " << dim << " turn " << turns;
            }
            ASSERT_EQ(test::cache_of(game.tile_moves), test::cache_of(fresh)) << "dim " << dim << " turn " << turns;
        }
        ASSERT_EQ(test::cache_of(game.tile_moves), expected_cache(game.board, mover, turn_start, laid))
            << "dim " << dim << " turn " << turns << " tile " << game.history.size();
        const uint64_t pieces_before = game.board.pieces[mover].size();
        ASSERT_TRUE(test::random_step(game, rng));
        laid.push_back(static_cast<uint64_t>(game.history.back().second));
        new_turn = test::piece_completed(game, mover, pieces_before);
        if (new_turn) laid.clear();
    }
    EXPECT_EQ(turns, kTurns) << "dim " << dim;
}

TEST(RandomGames, LargeBoardsMatchAFreshSearchEveryTurn) {
    // Sides around the word sizes of the rows the search reads its windows
    // from (a board row with four cells of padding on either side, 64 cells
    // to a word): one full word; a second word of padding only; a second word
    // that holds a column of the board.
    uint64_t seed = 500;
    for (Dim dim : {56, 60, 61}) play_large_and_check(dim, seed++);
}

TEST(RandomGames, CacheScoresAndEndHoldAfterEveryTile) {
    uint64_t seed = 1;
    for (uint64_t dim : {4, 5, 6, 7, 9, 13}) {
        for (int i = 0; i < 6; ++i) play_and_check(dim, seed++);
    }
    for (int i = 0; i < 6; ++i) play_and_check(20, seed++);
}

}  // namespace
}  // namespace polycorn
