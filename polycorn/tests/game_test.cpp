/*
 * Plays games tile by tile through apply, which returns an error text for a refused tile;
 * otherwise it lays the tile and narrows the legal tiles to placements through everything laid
 * this turn. Completing a piece takes it off the player's list, records its size and passes the
 * turn, skipping players who cannot move. The legal tiles are kept in tile_moves, so a test that
 * edits the board directly needs a new turn start before they follow. The encoding tests compare
 * both layouts with the cell owners and legal tiles.
 */
#include "game.h"

#include <gtest/gtest.h>

#include "error.h"
#include "test_util.h"

namespace polycorn {
namespace {

std::vector<uint64_t> tiles_around_start(uint64_t start, uint64_t dim) {
    // Cells within (row + column) distance 4 of a corner cell, ascending.
    std::vector<uint64_t> out;
    // The largest piece has five squares, so from the start cell it reaches at most four steps
    // away. Signed numbers keep the differences from wrapping below zero.
    const int64_t r0 = start / dim, c0 = start % dim;
    for (uint64_t t = 0; t < dim * dim; ++t) {
        const int64_t r = t / dim, c = t % dim;
        if (std::abs(r - r0) + std::abs(c - c0) <= 4) out.push_back(t);
    }
    return out;
}

// ASSERT_FALSE needs a void function and returns only from lay, so after a refused tile the
// calling test goes on with the rest unlaid.
void lay(Game& game, std::initializer_list<uint64_t> tiles) {
    for (uint64_t t : tiles) {
        const auto error = game.apply(t);
        ASSERT_FALSE(error) << *error;
    }
}

TEST(Game, Reset) {
    const Game game = Game::reset(20);
    EXPECT_EQ(game.current_player, 0u);
    EXPECT_TRUE(game.history.empty());
    EXPECT_EQ(game.last_piece_sizes, (std::array<int32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(game.finished, (std::array<bool, 4>{false, false, false, false}));
    EXPECT_EQ(game.get_legal_tiles(), tiles_around_start(0, 20));
    EXPECT_FALSE(game.is_terminal());
}

TEST(Game, TurnCycleOfTheStraightFive) {
    Game game = Game::reset(20);
    // Only the straight five covers both the start cell 0 and cell 4, so one tile fixes the whole
    // placement.
    lay(game, {4});
    EXPECT_EQ(game.get_legal_tiles(), (std::vector<uint64_t>{0, 1, 2, 3}));
    lay(game, {2, 0, 3});
    EXPECT_EQ(game.current_player, 0u);
    EXPECT_EQ(game.get_legal_tiles(), (std::vector<uint64_t>{1}));
    lay(game, {1});
    EXPECT_EQ(game.last_piece_sizes[0], 5);
    EXPECT_EQ(game.board.pieces[0].size(), 20u);
    EXPECT_EQ(game.history, (std::vector<HistoryEntry>{{0, 4}, {0, 2}, {0, 0}, {0, 3}, {0, 1}}));
    EXPECT_EQ(game.current_player, 1u);
    EXPECT_EQ(game.get_legal_tiles(), tiles_around_start(19, 20));
    EXPECT_EQ(game.get_legal_tiles(),
              (std::vector<uint64_t>{15, 16, 17, 18, 19, 36, 37, 38, 39, 57, 58, 59, 78, 79, 99}));
}

TEST(Game, LaidTileNarrowsAndNeverReturns) {
    Game game = Game::reset(20);
    lay(game, {20});
    const auto legal = game.get_legal_tiles();
    EXPECT_EQ(std::count(legal.begin(), legal.end(), 20u), 0);
    for (const Placement& p : game.tile_moves.all_placements()) {
        const auto cells = test::covered_cells(game.board, Player{0}, p);
        EXPECT_NE(std::find(cells.begin(), cells.end(), 20u), cells.end());
    }
    // Tile 0 is the single square's cell, but larger placements go through it:
    // the turn goes on.
    lay(game, {0});
    EXPECT_EQ(game.current_player, 0u);
    // A piece leaves the list only when it is complete, so two laid squares still leave 21.
    EXPECT_EQ(game.board.pieces[0].size(), 21u);
    EXPECT_FALSE(game.get_legal_tiles().empty());
}

TEST(Game, RejectedTileLeavesTheGameUnchanged) {
    Game game = Game::reset(20);
    lay(game, {4, 0, 1, 2, 3, 15, 16, 17, 18, 19});
    ASSERT_EQ(game.current_player, 2u);
    const Game before = game;
    // 57 is free but out of player 2's reach, 400 is the first number past the board, and ~0 is
    // the largest 64-bit value.
    for (uint64_t tile : {57ull, 400ull, ~0ull}) {
        const auto error = game.apply(tile);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "Invalid move - Player 2, Tile " + std::to_string(tile));
        EXPECT_EQ(game.board.grid, before.board.grid);
        EXPECT_EQ(game.history, before.history);
        EXPECT_EQ(game.get_legal_tiles(), before.get_legal_tiles());
        EXPECT_EQ(game.current_player, 2u);
    }
    // Tile 399 is legal here, so it is the second argument that stops the call, with an exception
    // and not an error text.
    EXPECT_THROW(game.apply(399, 21), FatalError);
}

TEST(Game, PassingAndTheEndOfTheGame) {
    Game game = Game::reset(20);
    // A placement must cover a corner cell, so empty sets leave these three without a move when
    // player 0's turn ends.
    for (uint64_t p : {1, 2, 3}) game.board.corners[p] = CellSet(400);
    lay(game, {4, 0, 1, 2, 3});
    // The three others are marked finished and passed over in one go.
    EXPECT_EQ(game.finished, (std::array<bool, 4>{false, true, true, true}));
    EXPECT_EQ(game.current_player, 0u);
    EXPECT_FALSE(game.is_terminal());

    // Leave player 0 only the single square: it keeps the turn, then finishes.
    game.board.pieces[0] = PieceList{{0}, 1};
    // The piece list was edited by hand, so the moves must be worked out again. The turn comes
    // back to player 0, as the others are finished.
    EXPECT_EQ(game.advance_player(), 0u);
    EXPECT_EQ(game.get_legal_tiles(), game.board.corners[0].cells());
    lay(game, {game.get_legal_tiles().front()});
    EXPECT_TRUE(game.is_terminal());
    EXPECT_TRUE(game.get_legal_tiles().empty());
    EXPECT_EQ(game.last_piece_sizes[0], 1);
    const Game before = game;
    EXPECT_EQ(game.advance_player(), before.current_player);
    EXPECT_EQ(game.history, before.history);
    // Six squares are laid, five and one; the empty list and the single last square turn 6 - 89
    // into 6 - 69 = -63.
    EXPECT_EQ(game.board.get_scores(game.last_piece_sizes), (std::array<int32_t, 4>{6 - 69, -89, -89, -89}));
    EXPECT_EQ(game.get_payoff(), (std::array<float, 4>{1, 0, 0, 0}));
}

struct PayoffCase {
    std::array<int, 4> squares;
    std::array<float, 4> payoff;
};

class PayoffTest : public ::testing::TestWithParam<PayoffCase> {};

TEST_P(PayoffTest, BestScoresShareTheWin) {
    Game game = Game::reset(10);
    uint64_t cell = 0;
    for (uint64_t p = 0; p < 4; ++p) {
        // The bytes go straight into the grid, with cell running on so that no square is
        // overwritten. The piece lists stay full, so each score is squares - 89 and the most
        // squares win.
        for (int i = 0; i < GetParam().squares[p]; ++i) game.board.grid[cell++] = static_cast<uint8_t>(241 + p);
    }
    // The comparison is exact: each of three winners must get the same float as 1 / 3.0f.
    EXPECT_EQ(game.get_payoff(), GetParam().payoff);
}

INSTANTIATE_TEST_SUITE_P(Ties, PayoffTest,
                         ::testing::Values(PayoffCase{{3, 1, 1, 1}, {1, 0, 0, 0}},
                                           PayoffCase{{0, 0, 0, 5}, {0, 0, 0, 1}},
                                           PayoffCase{{1, 3, 3, 0}, {0, 0.5f, 0.5f, 0}},
                                           PayoffCase{{4, 4, 1, 4}, {1 / 3.0f, 1 / 3.0f, 0, 1 / 3.0f}},
                                           PayoffCase{{2, 2, 2, 2}, {0.25f, 0.25f, 0.25f, 0.25f}}),
                         [](const auto& info) {
                             // Test names allow only letters, digits and underscores and must
                             // differ: 3, 1, 1, 1 becomes squares_3_1_1_1.
                             std::string name = "squares";
                             for (int n : info.param.squares) {
                                 name += '_';
                                 name += std::to_string(n);
                             }
                             return name;
                         });

TEST(Game, CopiesAreIndependent) {
    Game game = Game::reset(20);
    lay(game, {4, 0});
    Game copy = game;
    lay(copy, {1, 2, 3, 15});
    EXPECT_EQ(game.history.size(), 2u);
    EXPECT_EQ(game.get_legal_tiles(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(game.current_player, 0u);
    // Cell 1 is still free in the original: 16 is only player 0's blocked flag from tile 0.
    EXPECT_EQ(game.board.grid[1], 16);
    EXPECT_EQ(game.board.pieces[0].size(), 21u);
    lay(game, {1, 2, 3});
    EXPECT_NE(game.board.grid[15], copy.board.grid[15]);
}

TEST(Game, EncodingLayoutsAgree) {
    std::mt19937_64 rng(7);
    Game game = Game::reset(9);
    // At most 23 tiles are laid, from a fixed seed; the loop ends sooner if the game does.
    for (int i = 0; i < 23 && test::random_step(game, rng); ++i) {
    }
    const StateTensor planes = game.get_game_state(Layout::PlanesFirst);
    const StateTensor cells = game.get_game_state(Layout::CellsFirst);
    EXPECT_EQ(planes.shape(), (std::array<uint64_t, 3>{5, 9, 9}));
    EXPECT_EQ(cells.shape(), (std::array<uint64_t, 3>{9, 9, 5}));
    const auto legal = game.get_legal_tiles();
    for (uint64_t k = 0; k < 5; ++k) {
        for (uint64_t t = 0; t < 81; ++t) {
            const bool v = planes.get(k, t / 9, t % 9);
            EXPECT_EQ(v, cells.get(k, t / 9, t % 9));
            // Cells first keeps the five channels of a cell together, planes first the 81 cells of
            // a channel: channel 4 of tile 10 is at 54 in one and 334 in the other.
            EXPECT_EQ(cells.data[t * 5 + k] != 0, v);
            EXPECT_EQ(planes.data[k * 81 + t] != 0, v);
            const uint8_t owner = game.board.grid[t] & kOwnerBits;
            if (k == 4) {
                EXPECT_EQ(v, std::count(legal.begin(), legal.end(), t) == 1);
            } else {
                // Channels count players from the one to move: with player 2 to move, player 0's
                // squares (owner 1) give (1 - 1 + 4 - 2) % 4 = 2.
                EXPECT_EQ(v, owner != 0 && (owner - 1 + 4 - game.current_player) % 4 == k);
            }
        }
    }
}

TEST(Game, FreshAndFinishedEncodings) {
    Game game = Game::reset(20);
    const StateTensor fresh = game.get_game_state(Layout::PlanesFirst);
    for (uint64_t t = 0; t < 400; ++t) {
        for (uint64_t k = 0; k < 4; ++k) EXPECT_FALSE(fresh.get(k, t / 20, t % 20));
        EXPECT_EQ(fresh.get(4, t / 20, t % 20), t / 20 + t % 20 <= 4) << t;
    }
    std::mt19937_64 rng(11);
    while (test::random_step(game, rng)) {
    }
    const StateTensor over = game.get_game_state(Layout::CellsFirst);
    for (uint64_t t = 0; t < 400; ++t) EXPECT_FALSE(over.get(4, t / 20, t % 20));
}

// The state written into a caller's buffer, entry by entry against the cell
// owners and the legal tiles: every byte is written (none keeps what the
// buffer held), none past the end, and get_game_state holds the same bytes.
void check_written_state(const Game& game) {
    // Neither 0 nor 1, so a byte left unwritten cannot pass for an entry.
    constexpr uint8_t kStale = 0xAB;
    const Dim dim = game.board.dim;
    const auto legal = game.get_legal_tiles();
    for (const Layout layout : {Layout::PlanesFirst, Layout::CellsFirst}) {
        SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(layout));
        // One byte more than the state needs; it must still be stale afterwards, which shows that
        // the byte past the end was not overwritten.
        std::vector<uint8_t> out(game_state_bytes(dim) + 1, kStale);
        game.write_game_state(layout, out.data());
        EXPECT_EQ(out.back(), kStale);
        out.pop_back();
        // Used only for its index arithmetic; its own entries are not read.
        const StateTensor where(layout, kGameStateChannels, dim);
        for (Tile t = 0; t < dim * dim; ++t) {
            const uint64_t owner = game.board.grid[t] & kOwnerBits;
            for (uint64_t k = 0; k < kGameStateChannels; ++k) {
                const bool expected = k == 4 ? std::count(legal.begin(), legal.end(), t) == 1
                                             : owner != 0 && (owner - 1 + 4 - game.current_player) % 4 == k;
                ASSERT_EQ(out[where.index(k, t / dim, t % dim)], expected ? 1 : 0) << "tile " << t << ", k " << k;
            }
        }
        EXPECT_EQ(game.get_game_state(layout).data, out);
    }
}

// Every ninth position of a random game and its end, on a few board sides.
TEST(Game, WrittenStateOfRandomPositions) {
    for (const Dim dim : {Dim{4}, Dim{7}, Dim{13}, Dim{20}}) {
        std::mt19937_64 rng(dim);
        Game game = Game::reset(dim);
        for (uint64_t step = 0;; ++step) {
            // The end is noted before the step, so the final position is checked too, even when
            // its step is not a multiple of nine.
            const bool over = game.is_terminal();
            if (step % 9 == 0 || over) {
                SCOPED_TRACE(testing::Message() << "dim " << dim << ", step " << step);
                check_written_state(game);
            }
            if (over) break;
            test::random_step(game, rng);
        }
    }
}

}  // namespace
}  // namespace polycorn
