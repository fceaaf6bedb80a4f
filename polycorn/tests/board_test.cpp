/*
 * Drives a Board by hand, without turns: tiles go down through place_tile, and the tests read back
 * cell bytes, corner sets, scores and the drawn picture. A cell byte joins an owner number (player
 * + 1, or 0 when free) with one blocked flag per player. A placement has to cover a corner cell of
 * its player and avoid that player's blocked cells. Some tests write grid, corners or pieces
 * directly to reach a state in few steps.
 */
#include "board.h"

#include <gtest/gtest.h>

#include <sstream>

#include "error.h"
#include "test_util.h"

namespace polycorn {
namespace {

using test::shape_of;

TEST(Board, FreshBoard) {
    const Board board(20);
    EXPECT_EQ(board.grid.size(), 400u);
    // Steps from a cell to its diagonal neighbours: down-right is dim + 1 = 21, up-left -21,
    // up-right -19 and down-left 19.
    EXPECT_EQ(board.diagonals, (std::array<int32_t, 4>{21, -21, -19, 19}));
    const std::array<uint64_t, 4> starts{0, 19, 399, 380};
    for (uint64_t p = 0; p < 4; ++p) {
        EXPECT_EQ(board.corners[p].cells(), std::vector<uint64_t>{starts[p]});
        EXPECT_EQ(board.get_pieces(Player{p}).size(), 21u);
    }
    EXPECT_EQ(board.get_scores({0, 0, 0, 0}), (std::array<int32_t, 4>{-89, -89, -89, -89}));
    EXPECT_THROW(start_cell(Player{4}, 20), FatalError);
}

TEST(Board, RefusesUnusableSizes) {
    // 46340 is the largest side whose cell count, 2147395600, fits a signed 32-bit number. The
    // square of 2^33 wraps to 0 in 64 bits, so an upper limit on the product alone would miss it.
    for (uint64_t dim : {0ull, 3ull, 46341ull, 1ull << 33}) {
        try {
            Board board(dim);
            ADD_FAILURE() << "dim " << dim << " accepted";
        } catch (const FatalError& e) {
            EXPECT_NE(std::string(e.what()).find("dim must be between 4 and 46340"), std::string::npos);
        }
    }
    EXPECT_NO_THROW(Board(4));
}

TEST(Board, SingleSquareNeedsTheStartCorner) {
    const Board board(20);
    const PieceVariant square(shape_of("#"), 20);
    EXPECT_TRUE(board.is_valid_move(Player{0}, square, 0));
    EXPECT_FALSE(board.is_valid_move(Player{0}, square, 1));
    EXPECT_TRUE(board.is_valid_move(Player{1}, square, 19));
    EXPECT_TRUE(board.is_valid_move(Player{2}, square, 399));
    EXPECT_TRUE(board.is_valid_move(Player{3}, square, 380));
    EXPECT_FALSE(board.is_valid_move(Player{1}, square, 0));
}

TEST(Board, PlacementTestEdges) {
    Board board(20);
    const PieceVariant domino(shape_of("##"), 20);
    const PieceVariant upright(shape_of("#/#"), 20);
    // Anchored in the last column the domino would wrap into the next row.
    board.corners[0].insert(39);
    EXPECT_FALSE(board.is_valid_move(Player{0}, domino, 19));
    EXPECT_FALSE(board.is_valid_move(Player{0}, upright, 399));  // runs off the bottom
    // This anchor plus the domino's offset 1 wraps round to 0, player 0's start cell, so a bounds
    // test on the last cell alone would let it through.
    EXPECT_FALSE(board.is_valid_move(Player{0}, domino, ~uint64_t{0}));
    // A player number above 3 stops once the bounds tests pass.
    EXPECT_THROW(board.is_valid_move(Player{4}, domino, 0), FatalError);
    EXPECT_FALSE(board.is_valid_move(Player{4}, domino, 19));
}

TEST(Board, EdgeContactWithOthersIsAllowed) {
    Board board(20);
    board.place_tile(Player{1}, 1);  // another player's square right of tile 0
    const PieceVariant upright(shape_of("#/#"), 20);
    // Tile 0 carries only player 1's blocked flag here, which does not bar player 0.
    EXPECT_TRUE(board.is_valid_move(Player{0}, upright, 0));
    board.place_tile(Player{0}, 0);
    const PieceVariant square(shape_of("#"), 20);
    EXPECT_FALSE(board.is_valid_move(Player{0}, square, 20));  // own edge contact
    EXPECT_TRUE(board.is_valid_move(Player{0}, square, 21));
}

TEST(Board, PlaceTileUpdatesCellsAndCorners) {
    Board board(20);
    board.place_tile(Player{0}, 0);
    // 241 is 0xF1: all four blocked flags and owner number 1. The free neighbours hold 16, 0x10,
    // which is player 0's flag alone.
    EXPECT_EQ(board.grid[0], 241);
    EXPECT_EQ(board.grid[1], 16);
    EXPECT_EQ(board.grid[20], 16);
    EXPECT_EQ(board.corners[0].cells(), std::vector<uint64_t>{21});
    EXPECT_EQ(board.corners[1].cells(), std::vector<uint64_t>{19});
    EXPECT_EQ(board.corners[2].cells(), std::vector<uint64_t>{399});
    EXPECT_EQ(board.corners[3].cells(), std::vector<uint64_t>{380});
    EXPECT_THROW(board.place_tile(Player{0}, 400), FatalError);
    EXPECT_THROW(board.place_tile(Player{4}, 5), FatalError);
}

TEST(Board, CornersNeverWrapAroundASide) {
    Board board(8);
    board.place_tile(Player{0}, 8 * 3);      // column 0
    board.place_tile(Player{1}, 8 * 3 + 7);  // column 7
    for (uint64_t c : board.corners[0].cells()) EXPECT_NE(c % 8, 7u) << c;
    for (uint64_t c : board.corners[1].cells()) EXPECT_NE(c % 8, 0u) << c;
    // From cell 24 the diagonal steps reach 15, 17, 31 and 33; 15 and 31 lie in column 7 and must
    // be dropped. Cell 0 stays because the start cell was not covered.
    EXPECT_EQ(board.corners[0].cells(), (std::vector<uint64_t>{0, 17, 33}));
}

TEST(Board, SquareOrderDoesNotMatter) {
    Board a(10), b(10);
    for (uint64_t t : {0, 1, 2, 12}) a.place_tile(Player{0}, t);
    // Laying 12 first makes cell 3 a corner cell, and tile 2 then blocks it, so it has to leave
    // the set; in a it is blocked before 12 arrives.
    for (uint64_t t : {12, 2, 0, 1}) b.place_tile(Player{0}, t);
    EXPECT_EQ(a.grid, b.grid);
    for (uint64_t p = 0; p < 4; ++p) EXPECT_EQ(a.corners[p].cells(), b.corners[p].cells());
}

TEST(Board, ScoresWithBonuses) {
    Board board(20);
    board.place_tile(Player{0}, 0);
    board.place_tile(Player{0}, 21);
    board.place_tile(Player{1}, 19);
    board.pieces[2].count = 0;  // player 2 placed everything
    board.pieces[3].count = 0;
    for (uint64_t t = 100; t < 189; ++t) board.grid[t] = 243;
    for (uint64_t t = 200; t < 289; ++t) board.grid[t] = 244;
    // Laid squares minus 89: 2 gives -87 and 1 gives -88. An empty piece list adds 15, so 89
    // squares give 15, and a last piece of one square adds 5 more, giving 20.
    EXPECT_EQ(board.get_scores({0, 0, 3, 1}), (std::array<int32_t, 4>{-87, -88, 15, 20}));
}

TEST(Board, PiecesAreRemovedInOrder) {
    Board board(20);
    board.remove_piece(Player{0}, 0);
    // The argument is a position in the remaining list, not a kind: with kind 0 gone, position 5
    // holds kind 6, and removing it moves kind 7 there.
    board.remove_piece(Player{0}, 5);
    const auto pieces = board.get_pieces(Player{0});
    ASSERT_EQ(pieces.size(), 19u);
    EXPECT_EQ(pieces[0].id, 1u);
    EXPECT_EQ(pieces[5].id, 7u);
    EXPECT_EQ(board.get_pieces(Player{1}).size(), 21u);
    EXPECT_THROW(board.remove_piece(Player{0}, 19), FatalError);
    EXPECT_THROW(board.get_pieces(Player{4}), FatalError);
}

TEST(Board, Picture) {
    Board board(4);
    std::ostringstream out;
    board.print_board(out);
    EXPECT_EQ(out.str(), "⬜⬜⬜⬜\n⬜⬜⬜⬜\n⬜⬜⬜⬜\n⬜⬜⬜⬜\n\n");
    board.place_tile(Player{0}, 0);
    board.place_tile(Player{1}, 3);
    board.place_tile(Player{2}, 15);
    board.place_tile(Player{3}, 12);
    EXPECT_EQ(board.picture(), "🟥⬜⬜🟦\n⬜⬜⬜⬜\n⬜⬜⬜⬜\n🟩⬜⬜🟨\n\n");
}

TEST(Board, OccupationIsRelativeToThePlayer) {
    Board board(6);
    board.place_tile(Player{0}, 0);
    // Player to move -> channel that shows player 0's square.
    const std::array<uint64_t, 4> expected{0, 3, 2, 1};
    for (uint64_t mover = 0; mover < 4; ++mover) {
        for (Layout layout : {Layout::PlanesFirst, Layout::CellsFirst}) {
            const StateTensor rep = board.get_rep(Player{mover}, layout);
            for (uint64_t k = 0; k < 4; ++k) {
                for (uint64_t t = 0; t < 36; ++t) {
                    // The channel is (owner - mover + 4) % 4: with player 1 to move, player 0's
                    // square shows in channel 3. Every other entry must be false.
                    EXPECT_EQ(rep.get(k, t / 6, t % 6), k == expected[mover] && t == 0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace polycorn
