#pragma once
// The move cache of the player to move: every legal whole-piece placement of
// the turn, indexed by the cells it covers, and narrowed tile by tile while
// the piece is laid down.
//
// The placements found at the start of a turn never change during it, so they
// live in an immutable table shared by every copy of the game; a copy owns only
// one small word array: the placements still possible, and the keys (the board
// cells that can still continue one of them).
//
// A player's table is also where its next turn start begins: in between the
// board only fills up, so the placements of the old table that lie on no cell
// blocked since are still legal, and every other legal placement goes through
// a corner cell the player gained in between. Only those corner cells are
// searched again.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "board.h"
#include "catalogue.h"

namespace polycorn {

struct Placement {
    uint64_t piece;    // index into the player's remaining pieces
    uint64_t variant;  // orientation of that piece
    Tile anchor;       // cell where the orientation's mask begins
    friend auto operator<=>(const Placement&, const Placement&) = default;
};

// Every legal placement of one player on the board of one turn start, in
// groups: the placements found through one corner cell of the player, each
// held as the window of its cells around that corner cell.
struct MoveTable {
    // One placement: the window of its cells around the corner cell of its
    // group in 81 bits, and above them its kind, its orientation and the mask
    // index of the square that lies on that cell.
    struct Entry {
        uint64_t low, high;

        static constexpr uint64_t kHighCells = (uint64_t{1} << (kWindowSide * kWindowSide - 64)) - 1;
        static Entry make(Window cells, uint64_t kind, uint64_t variant, uint64_t offset) {
            return {static_cast<uint64_t>(cells),
                    static_cast<uint64_t>(cells >> 64) | kind << 17 | variant << 22 | offset << 25};
        }
        Window cells() const { return (Window{high & kHighCells} << 64) | low; }
        // Whether the cell of window bit b is one of them.
        bool covers(int b) const { return (((b < 64 ? low : high) >> (b & 63)) & 1u) != 0; }
        uint64_t kind() const { return (high >> 17) & 31; }
        uint64_t variant() const { return (high >> 22) & 7; }
        uint64_t offset() const { return high >> 25; }
    };
    struct Group {
        int32_t row, col;  // of the corner cell
        uint32_t end;      // one past its last entry; it begins where the group before it ends
    };
    Player player{0};
    Dim dim = 0;
    std::vector<Entry> entries;
    std::vector<Group> groups;
    bits::Words corners;                             // the player's corner cells then
    uint32_t kinds = 0;                              // bit per kind the player had left
    std::array<uint8_t, kPieceKinds> piece_index{};  // kind -> index into its pieces then

    Placement placement(const Entry& e, const Group& g) const {
        return {piece_index[e.kind()], e.variant(),
                static_cast<uint64_t>(g.row) * dim + static_cast<uint64_t>(g.col) - e.offset()};
    }
};

class TileMoves {
public:
    TileMoves() = default;

    bool empty() const { return !bits::any(keys_bits()); }      // no legal tile
    uint64_t size() const { return bits::count(keys_bits()); }  // number of legal tiles (keys)
    bool contains(Tile tile) const {                            // is tile a key
        const bits::View keys = keys_bits();
        return tile < keys.size() * 64 && bits::test(keys, tile);
    }
    std::vector<Tile> keys() const;  // the legal tiles, ascending

    template <class F>
    void for_each_key(F&& f) const {
        bits::for_each(keys_bits(), f);
    }

    // The placements still possible that cover tile (empty unless a key).
    std::vector<Placement> placements(Tile tile) const;
    // Every placement still possible.
    std::vector<Placement> all_placements() const;
    // How many placements are still possible.
    uint64_t placement_count() const { return bits::count(alive_bits()); }

    // Keeps only the placements through tile (just laid) and recomputes the
    // keys. False, with nothing changed, when tile is not a key.
    bool narrow(Tile tile);
    // Piece index of one of the placements still possible; requires !alive_empty().
    uint64_t any_piece() const;
    bool alive_empty() const { return !bits::any(alive_bits()); }

    // The table of the turn start this cache comes from (null when empty by default).
    const std::shared_ptr<const MoveTable>& table() const { return table_; }

private:
    friend TileMoves get_tile_moves(const Board& board, Player player,
                                    const std::shared_ptr<const MoveTable>& previous);

    // Calls f(entry index, its group) for every placement still possible.
    template <class F>
    void for_each_alive(F&& f) const;

    // One word array, so that a copy allocates once: the placements still
    // possible (a bit per table entry), then the keys (a bit per board cell).
    bits::View alive_bits() const { return {bits_.data(), alive_words_}; }
    bits::Span alive_bits() { return {bits_.data(), alive_words_}; }
    bits::View keys_bits() const { return bits::View(bits_).subspan(alive_words_); }
    bits::Span keys_bits() { return bits::Span(bits_).subspan(alive_words_); }

    std::shared_ptr<const MoveTable> table_;
    bits::Words bits_;
    uint64_t alive_words_ = 0;
};

// Every legal placement of player on board, indexed by covered cell.
TileMoves get_tile_moves(const Board& board, Player player);

// The same, derived from previous: the table of an earlier turn start of the
// same player on the same board, which has only been filled up since (squares
// laid and pieces used). Without such a table it is found from scratch.
TileMoves get_tile_moves(const Board& board, Player player, const std::shared_ptr<const MoveTable>& previous);

}  // namespace polycorn
