// The reference players' choices, on hand-made and on played positions.

#include "reference_players.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace self_play {
namespace {

using polycorn::Board;
using polycorn::Game;
using polycorn::Player;
using polycorn::Tile;

Rng seeded(uint64_t seed) {
    Rng rng;
    seed_game_rng(rng, seed, 0);
    return rng;
}

// Keeps only the pieces of those kinds for player.
void keep_kinds(Board& board, Player player, std::set<uint8_t> kinds) {
    for (uint64_t i = board.pieces[player].size(); i-- > 0;) {
        if (!kinds.contains(board.pieces[player][i])) board.remove_piece(player, i);
    }
}

// 6 x 6, player 0 to move with a domino and a straight three; player 1 has
// laid an L of four on cells 5, 9, 10, 11, which makes cells 2 and 14 its
// corner cells:
//   0 . . . . 1
//   . . . 1 1 1
// The straight three is the largest piece. Laid along the top row it covers
// player 1's corner cell 2 and gains no corner cell (cell 9 is taken):
// balance -1. Laid down the left column it gains cell 19: balance +1.
TEST(Greedy, LargestPieceThenCornerBalance) {
    Game game = Game::reset(6);
    Board& board = game.board;
    for (Tile t : {5, 9, 10, 11}) board.place_tile(Player{1}, t);
    keep_kinds(board, Player{1}, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    keep_kinds(board, Player{0}, {1, 3});
    ASSERT_EQ(board.corners[1].cells(), (std::vector<Tile>{2, 14}));
    game.tile_moves = polycorn::get_tile_moves(board, Player{0});

    EXPECT_EQ(corner_balance(board, Player{0}, {0, 1, 2}), -1);
    EXPECT_EQ(corner_balance(board, Player{0}, {0, 6, 12}), 1);
    EXPECT_EQ(corner_balance(board, Player{0}, {0, 1}), 1);  // as good, but smaller
    for (uint64_t seed = 0; seed < 20; ++seed) {
        Rng rng = seeded(seed);
        EXPECT_EQ(greedy_placement(game, rng), (std::vector<Tile>{0, 6, 12})) << "seed " << seed;
    }
}

// Equal placements are drawn at random: on the empty board the straight
// three goes either way, and both ways are met.
TEST(Greedy, TiesAreDrawnFromTheGenerator) {
    Game game = Game::reset(6);
    keep_kinds(game.board, Player{0}, {1, 3});
    game.tile_moves = polycorn::get_tile_moves(game.board, Player{0});
    std::set<std::vector<Tile>> chosen;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        Rng rng = seeded(seed);
        chosen.insert(greedy_placement(game, rng));
    }
    EXPECT_EQ(chosen, (std::set<std::vector<Tile>>{{0, 1, 2}, {0, 6, 12}}));
}

// The balance against the board's own bookkeeping: laying the squares on a
// copy, the corner cells the player gains, minus those of the opponents
// that the squares take; for every placement of positions along played games.
TEST(CornerBalance, AgreesWithTheBoardsCornerCells) {
    for (uint64_t dim : {5, 7, 10}) {
        Rng rng = seeded(dim);
        Game game = Game::reset(dim);
        uint64_t checked = 0;
        while (!game.is_terminal()) {
            for (const polycorn::Placement& p : game.tile_moves.all_placements()) {
                const std::vector<Tile> cells = placement_cells(game, p);
                const Player me = game.current_player;
                Board after = game.board;
                for (Tile t : cells) after.place_tile(me, t);
                int64_t expected = 0;
                after.corners[me].for_each([&](Tile c) { expected += !game.board.corners[me].contains(c); });
                for (uint64_t q = 0; q < polycorn::kPlayers; ++q) {
                    for (Tile t : cells) expected -= q != me && game.board.corners[q].contains(t);
                }
                ASSERT_EQ(corner_balance(game.board, me, cells), expected) << "dim " << dim;
                ++checked;
            }
            // Whole placements, so that every position is a turn start.
            const std::vector<Tile> cells = greedy_placement(game, rng);
            for (Tile t : cells) ASSERT_EQ(game.apply(t), std::nullopt);
        }
        EXPECT_GT(checked, 0u);
    }
}

// Both heuristics lay one whole piece of the largest size they can.
TEST(ReferencePlayers, ChooseAWholeLargestPieceAtTheTurnStart) {
    using Choose = std::vector<Tile> (*)(const Game&, Rng&);
    for (Choose choose : {Choose{greedy_placement}, Choose{lookahead_placement}}) {
        Rng rng = seeded(3);
        Game game = Game::reset(8);
        while (!game.is_terminal()) {
            int32_t largest = 0;
            for (const polycorn::Placement& p : game.tile_moves.all_placements())
                largest = std::max(largest, game.board.piece(game.current_player, p.piece).size);
            const Player mover = game.current_player;
            const std::vector<Tile> cells = choose(game, rng);
            ASSERT_EQ(cells.size(), static_cast<size_t>(largest));
            for (size_t i = 0; i < cells.size(); ++i) {
                ASSERT_EQ(game.current_player, mover);
                ASSERT_EQ(game.apply(cells[i]), std::nullopt);
            }
            ASSERT_EQ(game.last_piece_sizes[mover], largest);
        }
    }
}

}  // namespace
}  // namespace self_play
