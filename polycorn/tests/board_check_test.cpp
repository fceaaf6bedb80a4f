// The board's consistency check: each kind of damage to a board in play is
// found and named.

#include <gtest/gtest.h>

#include <functional>

#include "error.h"
#include "game.h"

namespace polycorn {
namespace {

// Players 0 and 1 have laid a straight five along the top edge (cells 0..4
// and 15..19); player 2 is in the middle of a piece, one square laid on its
// start cell 399; player 3 has not moved.
Board board_in_play() {
    // The tiles play three turns: 4, 0, 1, 2, 3 finish player 0's straight five, 15 to 19 finish
    // player 1's, and 399 opens player 2's turn, which stays open because larger pieces still fit
    // through that cell.
    Game game = Game::reset(20);
    for (Tile t : {4, 0, 1, 2, 3, 15, 16, 17, 18, 19, 399}) {
        const auto error = game.apply(t);
        // ASSERT macros need a function that returns void, so a refused tile throws here instead,
        // and gtest reports that as a failure of the running test.
        if (error) throw std::runtime_error(*error);
    }
    return game.board;
}

// One kind of damage: name becomes the test's suffix, so it may hold only letters, digits and
// underscores; corrupt edits a good board in place; fault is the exact text expected.
struct Corruption {
    const char* name;
    std::function<void(Board&)> corrupt;
    const char* fault;
};

class BoardCheckTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(BoardCheckTest, NamesTheFault) {
    Board board = board_in_play();
    // The board must be sound before the damage, or a fault found later would prove nothing. The
    // streamed text is evaluated only when the assertion fails, so an empty optional is not
    // dereferenced.
    ASSERT_FALSE(board.consistency_fault()) << *board.consistency_fault();
    GetParam().corrupt(board);
    // Comparing optionals makes a missed fault an ordinary mismatch, with no dereference of an
    // empty value.
    EXPECT_EQ(board.consistency_fault(), std::optional<std::string>(GetParam().fault));
    try {
        board.check_consistency();
        ADD_FAILURE() << "no stop";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.what(), "Inconsistent board: " + std::string(GetParam().fault));
    }
}

// Some damage breaks several rules, and the text pins which one is reported. Cell 4 handed to
// player 1 also leaves cell 5 with the wrong blocked flag, yet the fault named is player 0's count
// of 4 squares against a placed five.
INSTANTIATE_TEST_SUITE_P(
    Corruptions, BoardCheckTest,
    ::testing::Values(
        Corruption{"SquareLosesAFlag", [](Board& b) { b.grid[2] &= ~blocked_flag(Player{1}); },
                   "cell 2 holds byte 0xd1, neither a free cell nor a player's square"},
        Corruption{"ByteNamesNoPlayer", [](Board& b) { b.grid[200] = 0x05; },
                   "cell 200 holds byte 0x05, neither a free cell nor a player's square"},
        Corruption{"SquareHandedToAnotherPlayer", [](Board& b) { b.grid[4] = 0xF2; },
                   "player 0 has laid 4 squares, but the pieces it placed hold 5 and no remaining piece makes up "
                   "the difference"},
        Corruption{"MissingBlockedFlag", [](Board& b) { b.grid[20] &= ~blocked_flag(Player{0}); },
                   "cell 20 carries blocked flags 0x00, but the squares beside it give 0x10"},
        Corruption{"StrayBlockedFlag", [](Board& b) { b.grid[200] |= blocked_flag(Player{3}); },
                   "cell 200 carries blocked flags 0x80, but the squares beside it give 0x00"},
        Corruption{"WrongCornerCell", [](Board& b) { b.corners[0].insert(26); },
                   "cell 26 is wrongly among player 0's corner cells"},
        Corruption{"LostCornerCell", [](Board& b) { b.corners[1].erase(34); },
                   "cell 34 is missing from player 1's corner cells"},
        Corruption{"LostStartCell", [](Board& b) { b.corners[3].erase(380); },
                   "cell 380 is missing from player 3's corner cells"},
        Corruption{"PieceCountedTwice", [](Board& b) { b.pieces[0].kinds[1] = b.pieces[0].kinds[0]; },
                   "player 0's remaining pieces are not distinct kinds in catalogue order (entry 1 is kind 0)"},
        Corruption{"PlacedPieceStillListed",
                   [](Board& b) {
                       // All kinds are listed again, so the placed pieces sum to 0 while five
                       // squares lie on the board. They cannot pass for a piece in progress, since
                       // no kind has more than five squares.
                       for (uint8_t k = 0; k < kPieceKinds; ++k) b.pieces[0].kinds[k] = k;
                       b.pieces[0].count = kPieceKinds;
                   },
                   "player 0 has laid 5 squares, but the pieces it placed hold 0 and no remaining piece makes up "
                   "the difference"},
        Corruption{"PieceGoneWithoutItsSquares", [](Board& b) { b.pieces[3].remove(0); },
                   "player 3 has laid 0 squares, but the pieces it placed hold 1 and no remaining piece makes up "
                   "the difference"},
        Corruption{"TwoPiecesInProgress", [](Board& b) { b.place_tile(Player{3}, 380); },
                   "player 2 and player 3 both have a piece in progress"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace polycorn
