#include "pieces.h"

#include <array>
#include <string_view>

#include "error.h"

namespace polycorn {
namespace {

// Base shapes of the 21 kinds, rows separated by '/', '#' a square.
constexpr std::array<std::string_view, kPieceKinds> kCatalogue = {
    "#",            // 0 single square
    "##",           // 1 domino
    "##/.#",        // 2 bent three
    "###",          // 3 straight three
    "####",         // 4 straight four
    "##/#./#.",     // 5 L of four
    "###/.#.",      // 6 T of four
    "##/##",        // 7 2 x 2 square
    "##./.##",      // 8 skew four
    "#####",        // 9 straight five
    "####/#...",    // 10 long L of five
    "###./..##",    // 11 long skew five
    "###/##.",      // 12 five with a 2 x 2 block
    "###/#../#..",  // 13 V of five
    "##./.##/..#",  // 14 staircase of five
    "##./.#./.##",  // 15 S of five
    "###/#.#",      // 16 U of five
    "####/.#..",    // 17 long T of five
    ".#./###/.#.",  // 18 plus
    ".#./###/#..",  // 19 bar of three, one above its middle, one below its left end
    "###/.#./.#.",  // 20 T of five with a stem of two
};

}  // namespace

Shape base_shape(uint64_t id) {
    check_index(id, kPieceKinds);
    Shape shape(1);
    for (char c : kCatalogue[id]) {
        if (c == '/') {
            shape.emplace_back();
        } else {
            shape.back().push_back(c == '#');
        }
    }
    return shape;
}

PieceVariant::PieceVariant(Shape shape_in, Dim dim) : shape(std::move(shape_in)) {
    check_index(0, shape.size());
    for (uint64_t r = 0; r < shape.size(); ++r) {
        const auto& row = shape[r];
        mask.insert(mask.end(), row.begin(), row.end());
        if (r + 1 < shape.size()) {
            if (row.size() > dim) {
                fatal("requested length out of range: a row of width " + std::to_string(row.size()) +
                      " does not fit a board of side " + std::to_string(dim));
            }
            mask.insert(mask.end(), dim - row.size(), false);
        }
    }
    for (uint64_t k = 0; k < mask.size(); ++k) {
        if (mask[k]) offsets.push_back(k);
    }
    width = shape[0].size();
}

Shape Piece::rotate(Shape shape) {
    check_index(0, shape.size());
    const uint64_t h = shape.size();
    const uint64_t w = shape[0].size();
    Shape out(w, std::vector<bool>(h));
    for (uint64_t j = 0; j < w; ++j) {
        for (uint64_t k = 0; k < h; ++k) {
            const auto& row = shape[h - 1 - k];
            check_index(j, row.size());
            out[j][k] = row[j];
        }
    }
    return out;
}

Shape Piece::flip(Shape shape) {
    for (auto& row : shape) {
        std::vector<bool> reversed(row.rbegin(), row.rend());
        row = std::move(reversed);
    }
    return shape;
}

Piece::Piece(uint64_t id_in, Dim dim) : id(id_in), shape(base_shape(id_in)) {
    for (const auto& row : shape) {
        for (bool square : row) size += square ? 1 : 0;
    }
    auto add_turns = [&](Shape s) {
        for (int turn = 0; turn < 4; ++turn) {
            PieceVariant candidate(s, dim);
            bool seen = false;
            for (const auto& v : variants) seen = seen || v.mask == candidate.mask;
            if (!seen) variants.push_back(std::move(candidate));
            s = rotate(std::move(s));
        }
    };
    add_turns(shape);
    add_turns(flip(shape));
}

}  // namespace polycorn
