#include "tile_moves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "error.h"
#include "test_util.h"

namespace polycorn {
namespace {

using test::all_legal_placements;
using test::covered_cells;

std::set<Placement> as_set(const std::vector<Placement>& v) { return {v.begin(), v.end()}; }

TEST(TileMoves, FreshBoardAtDim20) {
    const Board board(20);
    const TileMoves moves = get_tile_moves(board, Player{0});
    const auto all = as_set(moves.all_placements());
    EXPECT_EQ(all.size(), 58u);
    EXPECT_EQ(moves.all_placements().size(), 58u);  // each placement held once
    for (const Placement& p : all) EXPECT_EQ(p.anchor, 0u);
    EXPECT_EQ(moves.keys(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 20, 21, 22, 23, 40, 41, 42, 60, 61, 80}));
    EXPECT_EQ(as_set(moves.placements(0)), all);
    for (uint64_t key : moves.keys()) {
        const auto set = as_set(moves.placements(key));
        EXPECT_FALSE(set.empty());
        EXPECT_TRUE(std::includes(all.begin(), all.end(), set.begin(), set.end()));
    }
    EXPECT_EQ(moves.placements(4).size(), 1u);
    EXPECT_EQ(moves.placements(80).size(), 1u);
    EXPECT_TRUE(moves.placements(5).empty());
    EXPECT_EQ(all, all_legal_placements(board, Player{0}));
}

TEST(TileMoves, EmptyWithoutPiecesOrCorners) {
    Board board(10);
    board.pieces[1].count = 0;
    EXPECT_TRUE(get_tile_moves(board, Player{1}).empty());
    board.corners[2] = CellSet(board.cells());
    EXPECT_TRUE(get_tile_moves(board, Player{2}).empty());
    EXPECT_FALSE(get_tile_moves(board, Player{3}).empty());
    EXPECT_THROW(get_tile_moves(board, Player{4}), FatalError);
}

TEST(TileMoves, SingleSquareOncePerCornerAndSharedPlacementsOnce) {
    Board board(10);
    board.place_tile(Player{0}, 0);
    board.place_tile(Player{0}, 3);
    ASSERT_EQ(board.corners[0].cells(), (std::vector<uint64_t>{11, 12, 14}));
    const TileMoves moves = get_tile_moves(board, Player{0});
    const auto all = moves.all_placements();
    EXPECT_EQ(as_set(all), all_legal_placements(board, Player{0}));
    EXPECT_EQ(as_set(all).size(), all.size());

    size_t singles = 0;
    for (const Placement& p : all) {
        if (board.piece(Player{0}, p.piece).id != 0) continue;
        ++singles;
        EXPECT_TRUE(board.corners[0].contains(p.anchor));
    }
    EXPECT_EQ(singles, 3u);

    // The domino on 11 and 12 touches two corner cells; each of its cells holds it once.
    const Placement domino{1, 0, 11};
    EXPECT_EQ(std::count(all.begin(), all.end(), domino), 1);
    for (uint64_t cell : {11u, 12u}) {
        const auto set = moves.placements(cell);
        EXPECT_EQ(std::count(set.begin(), set.end(), domino), 1) << cell;
    }
}

TEST(TileMoves, NarrowingKeepsPlacementsThroughEveryLaidTile) {
    Board board(20);
    TileMoves moves = get_tile_moves(board, Player{0});
    EXPECT_FALSE(moves.narrow(5));  // not a key: nothing changes
    EXPECT_EQ(moves.size(), 15u);
    board.place_tile(Player{0}, 20);
    ASSERT_TRUE(moves.narrow(20));
    for (const Placement& p : moves.all_placements()) {
        const auto cells = covered_cells(board, Player{0}, p);
        EXPECT_NE(std::find(cells.begin(), cells.end(), 20u), cells.end());
    }
    EXPECT_FALSE(moves.contains(20));
    EXPECT_TRUE(moves.contains(0));
}

// A table of an earlier turn start is a starting point only when it belongs
// to the same player on the same board, which has merely filled up since;
// whatever table is passed, the cache must be that of a search from scratch.
struct DeriveSetup {
    Board board;
    std::shared_ptr<const MoveTable> previous;
    Player player;
};

// Sixty random tiles into a game on 20 x 20, with the table of the player to
// move from the start of its turn.
DeriveSetup mid_game() {
    std::mt19937_64 rng(3);
    Game game = Game::reset(20);
    for (int i = 0; i < 60; ++i) test::random_step(game, rng);
    return {game.board, (*game.turn_tables)[game.current_player], game.current_player};
}

struct DeriveCase {
    const char* name;
    std::function<DeriveSetup()> make;
};

class DeriveTest : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(DeriveTest, GivesTheCacheOfAFreshSearch) {
    const DeriveSetup setup = GetParam().make();
    ASSERT_TRUE(setup.previous);
    const auto fresh = test::cache_of(get_tile_moves(setup.board, setup.player));
    EXPECT_EQ(test::cache_of(get_tile_moves(setup.board, setup.player, setup.previous)), fresh);
    std::set<Placement> all;
    for (const auto& [key, set] : fresh) all.insert(set.begin(), set.end());
    EXPECT_EQ(all, all_legal_placements(setup.board, setup.player));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DeriveTest,
    ::testing::Values(DeriveCase{"its_own_turn_start", mid_game},
                      DeriveCase{"filled_up_since",
                                 [] {
                                     // Another player takes a cell of one of the placements, and the
                                     // player uses up the piece of another.
                                     DeriveSetup s = mid_game();
                                     const auto all = get_tile_moves(s.board, s.player).all_placements();
                                     s.board.place_tile(s.player.next(),
                                                        test::covered_cells(s.board, s.player, all.front()).front());
                                     s.board.remove_piece(s.player, all.back().piece);
                                     return s;
                                 }},
                      DeriveCase{"a_piece_handed_back",
                                 [] {
                                     DeriveSetup s = mid_game();
                                     PieceList all;
                                     for (uint64_t id = 0; id < kPieceKinds; ++id)
                                         all.kinds[id] = static_cast<uint8_t>(id);
                                     all.count = kPieceKinds;
                                     s.board.pieces[s.player] = all;
                                     return s;
                                 }},
                      DeriveCase{"a_corner_cell_dropped_by_hand",
                                 [] {
                                     DeriveSetup s = mid_game();
                                     s.board.corners[s.player].erase(s.board.corners[s.player].cells().front());
                                     return s;
                                 }},
                      DeriveCase{"another_player_on_a_shared_corner_cell",
                                 [] {
                                     // Players 0 and 1 both have cell 11 as their only corner cell, but
                                     // only player 1 may not go on cell 12 (next to its square on 2).
                                     Board board(10);
                                     board.place_tile(Player{0}, 0);
                                     board.place_tile(Player{1}, 2);
                                     board.place_tile(Player{2}, 9);
                                     board.place_tile(Player{3}, 13);
                                     auto previous = get_tile_moves(board, Player{1}).table();
                                     return DeriveSetup{board, previous, Player{0}};
                                 }},
                      DeriveCase{"another_board_side",
                                 [] {
                                     // A table of a smaller board: its cell sets are shorter, and its
                                     // masks run with the shorter rows.
                                     return DeriveSetup{Board(40), get_tile_moves(Board(8), Player{0}).table(),
                                                        Player{0}};
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace polycorn
