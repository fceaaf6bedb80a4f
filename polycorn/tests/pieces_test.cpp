/*
 * Checks the piece catalogue: a Piece holds its own shape and its distinct orientations, each a
 * PieceVariant built for one board side. A variant turns its shape into offsets from the top-left
 * corner of its box, row * dim + column, so a shape of several rows has other offsets on another
 * board. Shapes are written as text, with # for a square and a slash between rows. Bad shapes and
 * kind numbers throw FatalError.
 */
#include "pieces.h"

#include <gtest/gtest.h>

#include "error.h"
#include "test_util.h"

namespace polycorn {
namespace {

using test::shape_of;
using test::text_of;

struct KindCase {
    uint64_t id;
    int32_t size;
    std::vector<std::string> orientations;  // empty: only the count is checked
    size_t count;
};

class CatalogueTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(CatalogueTest, OrientationsInOrder) {
    const KindCase& c = GetParam();
    const Piece piece(c.id, 20);
    EXPECT_EQ(piece.id, c.id);
    EXPECT_EQ(piece.size, c.size);
    ASSERT_EQ(piece.variants.size(), c.count);
    EXPECT_EQ(text_of(piece.variants[0].shape), text_of(piece.shape));
    for (size_t i = 0; i < c.orientations.size(); ++i) {
        EXPECT_EQ(text_of(piece.variants[i].shape), c.orientations[i]) << "orientation " << i;
    }
    for (const auto& v : piece.variants) EXPECT_EQ(v.offsets.size(), static_cast<size_t>(c.size));
}

// Equal orientations count once: a shape without symmetry has eight, others four, two or one, as
// for the 2 by 2 block, which no turn or flip changes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CatalogueTest,
    ::testing::Values(KindCase{0, 1, {"#"}, 1}, KindCase{1, 2, {"##", "#/#"}, 2},
                      KindCase{2, 3, {"##/.#", ".#/##", "#./##", "##/#."}, 4}, KindCase{3, 3, {}, 2},
                      KindCase{4, 4, {}, 2}, KindCase{5, 4, {}, 8}, KindCase{6, 4, {}, 4}, KindCase{7, 4, {"##/##"}, 1},
                      KindCase{8, 4, {"##./.##", ".#/##/#.", ".##/##.", "#./##/.#"}, 4}, KindCase{9, 5, {}, 2},
                      KindCase{10, 5, {}, 8}, KindCase{11, 5, {}, 8}, KindCase{12, 5, {}, 8}, KindCase{13, 5, {}, 4},
                      KindCase{14, 5, {}, 4},
                      KindCase{15, 5, {"##./.#./.##", "..#/###/#..", ".##/.#./##.", "#../###/..#"}, 4},
                      KindCase{16, 5, {}, 4}, KindCase{17, 5, {}, 8}, KindCase{18, 5, {".#./###/.#."}, 1},
                      KindCase{19, 5, {}, 8}, KindCase{20, 5, {}, 4}),
    [](const auto& info) { return "kind_" + std::to_string(info.param.id); });

TEST(Catalogue, TotalsDoNotDependOnDim) {
    // Side 4 is less than the straight five's length, yet both its orientations are still built,
    // so the total of 91 holds there too.
    for (uint64_t dim : {4, 5, 7, 20, 33}) {
        size_t orientations = 0;
        int32_t squares = 0;
        for (uint64_t id = 0; id < kPieceKinds; ++id) {
            const Piece piece(id, dim);
            orientations += piece.variants.size();
            squares += piece.size;
        }
        EXPECT_EQ(orientations, 91u) << "dim " << dim;
        EXPECT_EQ(squares, kTotalSquares) << "dim " << dim;
    }
}

TEST(PieceVariant, MasksAndOffsetsAtDim20) {
    const PieceVariant bent(shape_of("##/.#"), 20);
    // The mask runs up to the last square: offset 21 (row 1, column 1) makes 22 entries. The
    // upright five ends at 4 * 20 = 80, which makes 81.
    EXPECT_EQ(bent.mask.size(), 22u);
    EXPECT_EQ(bent.offsets, (std::vector<uint64_t>{0, 1, 21}));
    EXPECT_EQ(bent.width, 2u);

    const Piece five(9, 20);
    const PieceVariant& upright = five.variants[1];
    EXPECT_EQ(upright.width, 1u);
    EXPECT_EQ(upright.mask.size(), 81u);
    EXPECT_EQ(upright.offsets, (std::vector<uint64_t>{0, 20, 40, 60, 80}));

    // The plus has no square in the corner of its box, so its offsets begin at 1.
    EXPECT_EQ(Piece(18, 20).variants[0].offsets, (std::vector<uint64_t>{1, 20, 21, 22, 41}));
}

TEST(Piece, RotateAndFlip) {
    // rotate makes a quarter turn clockwise, so the top row becomes the right column; flip mirrors
    // left to right.
    EXPECT_EQ(text_of(Piece::rotate(shape_of("##/.#"))), ".#/##");
    EXPECT_EQ(text_of(Piece::rotate(shape_of("####/#..."))), "##/.#/.#/.#");
    EXPECT_EQ(text_of(Piece::flip(shape_of("##/#./#."))), "##/.#/.#");
}

TEST(Piece, BadShapesAndSizesStop) {
    EXPECT_THROW(Piece::rotate(Shape{}), FatalError);
    EXPECT_THROW(PieceVariant(Shape{}, 20), FatalError);
    EXPECT_THROW(Piece::rotate(Shape{{true, true}, {true}}), FatalError);  // row shorter than the first
    // At dim 3 the end of the first row (row 0, column 3) and the start of the second (row 1,
    // column 0) would share offset 3.
    EXPECT_THROW(PieceVariant(shape_of("####/#..."), 3), FatalError);      // two rows wider than dim
    EXPECT_THROW(Piece(21, 20), FatalError);
    // A single row wider than the board is built (it can never be placed).
    const PieceVariant wide(shape_of("#####"), 4);
    EXPECT_EQ(wide.mask.size(), 5u);
}

}  // namespace
}  // namespace polycorn
