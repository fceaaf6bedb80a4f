#include "tile_moves.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_FALSE(moves.narrow(5, board));  // not a key: nothing changes
    EXPECT_EQ(moves.size(), 15u);
    board.place_tile(Player{0}, 20);
    ASSERT_TRUE(moves.narrow(20, board));
    for (const Placement& p : moves.all_placements()) {
        const auto cells = covered_cells(board, Player{0}, p);
        EXPECT_NE(std::find(cells.begin(), cells.end(), 20u), cells.end());
    }
    EXPECT_FALSE(moves.contains(20));
    EXPECT_TRUE(moves.contains(0));
}

}  // namespace
}  // namespace polycorn
