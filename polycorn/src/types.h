#pragma once
// The words of the rules library: players, tiles and board sides.
//
// A tile (a cell number, row * dim + column) and a board side are plain
// numbers, as they take part in arithmetic everywhere. A player is a thin
// type of its own: it is read as a number (for indexing and arithmetic) but
// only built from one on purpose, so that a tile or a count passed where a
// player belongs does not compile. It compiles to the bare number.

#include <cstdint>

namespace polycorn {

inline constexpr uint64_t kPlayers = 4;

using Tile = uint64_t;  // a cell of the board: row * dim + column
using Dim = uint64_t;   // the board's side

class Player {
public:
    constexpr Player() = default;
    constexpr explicit Player(uint64_t number) : number_(number) {}
    constexpr operator uint64_t() const { return number_; }

    // The player after this one in turn order.
    constexpr Player next() const { return Player{(number_ + 1) % kPlayers}; }

private:
    uint64_t number_ = 0;
};

}  // namespace polycorn
