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

inline constexpr int window_bit(int dr, int dc) { return (dr + kWindowRadius) * kWindowSide + (dc + kWindowRadius); }

// The centre's edge neighbours (up, down, left, right) as an edge mask.
inline int edge_mask(Window w) {
    constexpr int kBits[4] = {window_bit(-1, 0), window_bit(1, 0), window_bit(0, -1), window_bit(0, 1)};
    int m = 0;
    for (int i = 0; i < 4; ++i) m |= static_cast<int>((w >> kBits[i]) & 1u) << i;
    return m;
}

// Which edge neighbours of the centre a fit covers: one bit each for up,
// down, left, right. Every piece of two or more squares covers at least one.
inline constexpr int kEdgeMasks = 16;

// One way to put an orientation on a corner cell: one of its squares (in
// offset order, `square`) lies on the cell.
struct CornerFit {
    Window cells;     // every square of the orientation, relative to the cell
    Window earlier;   // the squares that come before `square` in offset order
    uint32_t offset;  // mask index of that square: anchor = cell - offset
    uint32_t variant;
};

struct Catalogue {
    Dim dim;
    std::vector<Piece> pieces;                             // kinds 0..20
    std::array<std::vector<CornerFit>, kPieceKinds> fits;  // per kind
    // Per kind and set of free edge neighbours of the centre: the fits that
    // cover no other edge neighbour, side by side for a quick scan.
    std::array<std::array<std::vector<CornerFit>, kEdgeMasks>, kPieceKinds> fits_within;
    uint64_t fits_per_cell = 0;  // all the fits of all kinds: the most one cell can take

    explicit Catalogue(Dim dim);

    // The catalogue of side dim; the last one built on this thread is reused.
    static std::shared_ptr<const Catalogue> for_dim(Dim dim);
};

}  // namespace polycorn
