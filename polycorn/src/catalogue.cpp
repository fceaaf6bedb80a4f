/*
 * Works out in advance, for one board side, each way an orientation can lie with one of its
 * squares on a corner cell. Each fit is stored as bit windows around that cell, then filed by the
 * edge neighbours it needs free.
 */
#include "catalogue.h"

#include <algorithm>

namespace polycorn {

Catalogue::Catalogue(Dim dim_in) : dim(dim_in) {
    pieces.reserve(kPieceKinds);
    for (uint64_t id = 0; id < kPieceKinds; ++id) {
        pieces.emplace_back(id, dim);
        auto& kind_fits = fits[id];
        for (uint32_t v = 0; v < pieces[id].variants.size(); ++v) {
            const PieceVariant& variant = pieces[id].variants[v];
            struct Square {
                int r, c;
            };
            std::vector<Square> squares;  // in offset (row-major) order
            for (int r = 0; r < static_cast<int>(variant.shape.size()); ++r) {
                for (int c = 0; c < static_cast<int>(variant.shape[r].size()); ++c) {
                    if (variant.shape[r][c]) squares.push_back({r, c});
                }
            }
            for (size_t j = 0; j < squares.size(); ++j) {
                CornerFit fit{};
                fit.variant = v;
                for (size_t i = 0; i < squares.size(); ++i) {
                    // For squares (0,0) and (0,1) with j = 1, the bits are 39 and 40, and earlier
                    // holds only 39.
                    const Window bit = Window{1}
                                       << window_bit(squares[i].r - squares[j].r, squares[i].c - squares[j].c);
                    fit.cells |= bit;
                    if (i < j) fit.earlier |= bit;
                }
                fit.offset = static_cast<uint32_t>(variant.offsets[j]);
                kind_fits.push_back(fit);
            }
        }
        fits_per_cell += kind_fits.size();
        for (int free = 0; free < kEdgeMasks; ++free) {
            for (const CornerFit& fit : kind_fits) {
                // With free = 3 (up and down), a fit covering the left neighbour, bit 4, is left
                // out.
                if ((edge_mask(fit.cells) & ~free) == 0) fits_within[id][free].push_back(fit);
            }
        }
    }
}

// Switching sides rebuilds the catalogue, while boards keep the old one alive through their own
// pointers.
std::shared_ptr<const Catalogue> Catalogue::for_dim(Dim dim) {
    thread_local std::shared_ptr<const Catalogue> last;
    if (!last || last->dim != dim) last = std::make_shared<const Catalogue>(dim);
    return last;
}

}  // namespace polycorn
