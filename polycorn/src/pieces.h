#pragma once
// The 21 polyomino kinds and their distinct orientations, laid out for a
// board of side dim.

#include <cstdint>
#include <vector>

#include "types.h"

namespace polycorn {

// Rows top to bottom, entry 0 of a row is the left column, true is a square.
using Shape = std::vector<std::vector<bool>>;

inline constexpr uint64_t kPieceKinds = 21;
inline constexpr int32_t kTotalSquares = 89;

// One orientation of a piece for a given board side.
struct PieceVariant {
    Shape shape;
    uint64_t width = 0;             // length of the first row
    std::vector<bool> mask;         // shape flattened with the board's row stride
    std::vector<uint64_t> offsets;  // indices of the true entries of mask, ascending

    PieceVariant(Shape shape, Dim dim);
};

struct Piece {
    uint64_t id = 0;
    int32_t size = 0;
    Shape shape;                         // base orientation as catalogued
    std::vector<PieceVariant> variants;  // distinct orientations, base first

    Piece(uint64_t id, Dim dim);

    static Shape rotate(Shape shape);  // a quarter turn clockwise
    static Shape flip(Shape shape);    // a left-right mirror
};

// The catalogue's base shape of kind id (0..20).
Shape base_shape(uint64_t id);

}  // namespace polycorn
