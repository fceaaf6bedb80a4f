#include "catalogue.h"

namespace polycorn {

Catalogue::Catalogue(uint64_t dim_in) : dim(dim_in) {
    pieces.reserve(kPieceKinds);
    for (uint64_t id = 0; id < kPieceKinds; ++id) {
        pieces.emplace_back(id, dim);
        for (uint32_t v = 0; v < pieces[id].variants.size(); ++v) {
            const Shape& shape = pieces[id].variants[v].shape;
            struct Square { int r, c; };
            std::vector<Square> squares;  // in offset (row-major) order
            for (int r = 0; r < static_cast<int>(shape.size()); ++r) {
                for (int c = 0; c < static_cast<int>(shape[r].size()); ++c) {
                    if (shape[r][c]) squares.push_back({r, c});
                }
            }
            for (size_t j = 0; j < squares.size(); ++j) {
                CornerFit fit{0, 0, 0, v};
                for (size_t i = 0; i < squares.size(); ++i) {
                    const Window bit = Window{1} << window_bit(squares[i].r - squares[j].r,
                                                               squares[i].c - squares[j].c);
                    fit.cells |= bit;
                    if (i < j) fit.earlier |= bit;
                }
                fit.offset = static_cast<uint64_t>(squares[j].r) * dim + static_cast<uint64_t>(squares[j].c);
                fits[id].push_back(fit);
            }
        }
    }
}

std::shared_ptr<const Catalogue> Catalogue::for_dim(uint64_t dim) {
    thread_local std::shared_ptr<const Catalogue> last;
    if (!last || last->dim != dim) last = std::make_shared<const Catalogue>(dim);
    return last;
}

}  // namespace polycorn
