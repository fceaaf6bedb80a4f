#pragma once
// Piece geometry of one board side, built once and shared by every board of
// that side (it never changes after construction).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pieces.h"

namespace polycorn {

// A 9 x 9 neighbourhood of a cell, one bit per cell: bit (dr + 4) * 9 + (dc + 4)
// stands for the cell dr rows down and dc columns right of the centre. Every
// orientation with one of its squares on the centre fits inside it.
using Window = unsigned __int128;
inline constexpr int kWindowRadius = 4;
inline constexpr int kWindowSide = 2 * kWindowRadius + 1;

inline constexpr int window_bit(int dr, int dc) {
    return (dr + kWindowRadius) * kWindowSide + (dc + kWindowRadius);
}

// One way to put an orientation on a corner cell: its square number `square`
// (in offset order) lies on the cell.
struct CornerFit {
    Window cells;    // every square of the orientation, relative to the cell
    Window earlier;  // the squares that come before `square` in offset order
    uint64_t offset; // mask index of that square: anchor = cell - offset
    uint32_t variant;
};

struct Catalogue {
    uint64_t dim;
    std::vector<Piece> pieces;                         // kinds 0..20
    std::array<std::vector<CornerFit>, kPieceKinds> fits;  // per kind

    explicit Catalogue(uint64_t dim);

    // The catalogue of side dim; the last one built on this thread is reused.
    static std::shared_ptr<const Catalogue> for_dim(uint64_t dim);
};

}  // namespace polycorn
