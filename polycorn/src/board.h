#pragma once
// The dim x dim playing area of four players: cell bytes, each player's
// remaining pieces and corner cells, the placement test, square-by-square
// placement, scoring, the occupation planes and the picture.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bits.h"
#include "catalogue.h"
#include "pieces.h"
#include "state_tensor.h"
#include "types.h"

namespace polycorn {

inline constexpr uint8_t kOwnerBits = 0x0F;
inline constexpr uint8_t kOccupiedFlags = 0xF0;

inline constexpr uint8_t blocked_flag(Player player) { return static_cast<uint8_t>(16u << player); }

// Smallest and largest board side: the diagonal steps are computed in 32-bit
// signed arithmetic, so dim * dim must fit in it.
inline constexpr Dim kMinDim = 4;
inline constexpr Dim kMaxDim = 46340;

// A score is the squares laid minus kTotalSquares. A player who placed every
// piece gets a bonus on top, larger when the single square was the last piece
// it completed.
inline constexpr int32_t kAllPlacedBonus = 15;
inline constexpr int32_t kSingleSquareLastBonus = 20;  // instead of kAllPlacedBonus

// A player's remaining pieces, as catalogue kinds in their original order.
struct PieceList {
    std::array<uint8_t, kPieceKinds> kinds{};
    uint8_t count = 0;

    uint64_t size() const { return count; }
    bool empty() const { return count == 0; }
    uint8_t operator[](uint64_t index) const { return kinds[index]; }
    void remove(uint64_t index);  // later entries move up one place
};

// A set of board cells, one bit each.
class CellSet {
public:
    CellSet() = default;
    explicit CellSet(uint64_t cells) : words_(bits::words_for(cells), 0) {}

    bool contains(Tile cell) const { return bits::test(words_, cell); }
    void insert(Tile cell) { bits::set(words_, cell); }
    void erase(Tile cell) { bits::clear(words_, cell); }
    bool empty() const { return !bits::any(words_); }
    uint64_t size() const { return bits::count(words_); }
    std::vector<Tile> cells() const;  // ascending
    const bits::Words& words() const { return words_; }

    template <class F>
    void for_each(F&& f) const {
        bits::for_each(words_, f);
    }

private:
    bits::Words words_;
};

class Board {
public:
    explicit Board(Dim dim);

    Dim dim;
    std::vector<uint8_t> grid;                // one byte per tile
    std::array<PieceList, kPlayers> pieces;   // remaining pieces per player
    std::array<CellSet, kPlayers> corners;    // corner cells per player
    std::array<int32_t, kPlayers> diagonals;  // dim+1, -(dim+1), 1-dim, dim-1

    uint64_t cells() const { return dim * dim; }
    const Catalogue& catalogue() const { return *catalogue_; }
    // Every operation on a player's behalf takes the player first.
    const Piece& piece(Player player, uint64_t index) const;

    bool is_valid_move(Player player, const PieceVariant& variant, Tile anchor) const;
    void place_tile(Player player, Tile tile);
    std::vector<Piece> get_pieces(Player player) const;
    void remove_piece(Player player, uint64_t index);
    std::array<int32_t, kPlayers> get_scores(const std::array<int32_t, kPlayers>& last_piece_sizes) const;
    StateTensor get_rep(Player player, Layout layout) const;
    // Writes a tensor of `channels` (at least 4) channels over the cells into
    // out, which holds channels * cells() bytes in the given layout: channels
    // 0..3 the squares of player and of the next three players (0 or 1),
    // every further channel 0.
    void write_occupation(Player player, Layout layout, uint64_t channels, uint8_t* out) const;

    // The first broken invariant, found by recomputing from the cell owners
    // alone what the board keeps up to date square by square (cell bytes,
    // blocked flags, corner cells, and the remaining pieces against the
    // squares laid), or nothing when the board is consistent.
    std::optional<std::string> consistency_fault() const;
    // Stops with "Inconsistent board: " and the fault when there is one.
    void check_consistency() const;

    // The picture of the board: dim lines of dim symbols, then an empty line.
    std::string picture() const;
    void print_board(std::ostream& out) const;
    void print_board() const;  // to std::cout

private:
    std::shared_ptr<const Catalogue> catalogue_;
};

// The start cell of a player; "Invalid player number" for any other number.
Tile start_cell(Player player, Dim dim);

}  // namespace polycorn
