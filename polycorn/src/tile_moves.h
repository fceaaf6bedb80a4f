#pragma once
// The move cache of the player to move: every legal whole-piece placement of
// the turn, indexed by the cells it covers, and narrowed tile by tile while
// the piece is laid down.
//
// The placements found at the start of a turn never change during it, so they
// live in an immutable table shared by every copy of the game; a copy owns only
// two small bitsets: the placements still possible, and the keys (the cells
// that can still continue one of them).

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "board.h"

namespace polycorn {

struct Placement {
    uint64_t piece;    // index into the player's remaining pieces
    uint64_t variant;  // orientation of that piece
    Tile anchor;       // cell where the orientation's mask begins
    friend auto operator<=>(const Placement&, const Placement&) = default;
};

struct MoveTable;

class TileMoves {
public:
    TileMoves() = default;

    bool empty() const;              // no legal tile
    uint64_t size() const;           // number of legal tiles (keys)
    bool contains(Tile tile) const;  // is tile a key
    std::vector<Tile> keys() const;  // the legal tiles, ascending

    template <class F>
    void for_each_key(F&& f) const;

    // The placements still possible that cover tile (empty unless a key).
    std::vector<Placement> placements(Tile tile) const;
    // Every placement still possible.
    std::vector<Placement> all_placements() const;

    // Keeps only the placements through tile, which the board already holds,
    // and recomputes the keys. False, with nothing changed, when tile is not a key.
    bool narrow(Tile tile, const Board& board);
    // Piece index of one of the placements still possible; requires !alive_empty().
    uint64_t any_piece() const;
    bool alive_empty() const;

private:
    friend TileMoves get_tile_moves(const Board& board, Player player);
    int64_t key_index(Tile tile) const;  // -1 when tile is not a key of the table

    std::shared_ptr<const MoveTable> table_;
    std::vector<uint64_t> alive_;  // bit per table placement
    std::vector<uint64_t> keys_;   // bit per table key
};

// Every legal placement of player on board, indexed by covered cell.
TileMoves get_tile_moves(const Board& board, Player player);

struct MoveTable {
    std::vector<Placement> placements;
    // Per placement: key indices of its cells (a smaller piece repeats its last).
    std::vector<std::array<uint32_t, 5>> covered;
    std::vector<uint32_t> keys;   // covered cells, ascending
    std::vector<uint64_t> masks;  // per key: bitset of placements covering it
    uint64_t words = 0;           // words per placement bitset
};

template <class F>
void TileMoves::for_each_key(F&& f) const {
    if (!table_) return;
    for (uint64_t w = 0; w < keys_.size(); ++w) {
        for (uint64_t bits = keys_[w]; bits != 0; bits &= bits - 1) {
            f(static_cast<Tile>(table_->keys[w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits))]));
        }
    }
}

}  // namespace polycorn
