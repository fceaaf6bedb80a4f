#pragma once
// The dim x dim playing area of four players: cell bytes, each player's
// remaining pieces and corner cells, the placement test, square-by-square
// placement, scoring, the occupation planes and the picture.

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bits.h"
#include "catalogue.h"
#include "pieces.h"
#include "state_tensor.h"

namespace polycorn {

inline constexpr uint64_t kPlayers = 4;
inline constexpr uint8_t kOwnerBits = 0x0F;
inline constexpr uint8_t kOccupiedFlags = 0xF0;

inline constexpr uint8_t blocked_flag(uint64_t player) { return static_cast<uint8_t>(16u << player); }

// Smallest and largest board side: the diagonal steps are computed in 32-bit
// signed arithmetic, so dim * dim must fit in it.
inline constexpr uint64_t kMinDim = 4;
inline constexpr uint64_t kMaxDim = 46340;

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

    bool contains(uint64_t cell) const { return bits::test(words_, cell); }
    void insert(uint64_t cell) { bits::set(words_, cell); }
    void erase(uint64_t cell) { bits::clear(words_, cell); }
    bool empty() const { return !bits::any(words_); }
    uint64_t size() const { return bits::count(words_); }
    std::vector<uint64_t> cells() const;  // ascending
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
    explicit Board(uint64_t dim);

    uint64_t dim;
    std::vector<uint8_t> grid;                // one byte per tile
    std::array<PieceList, kPlayers> pieces;   // remaining pieces per player
    std::array<CellSet, kPlayers> corners;    // corner cells per player
    std::array<int32_t, kPlayers> diagonals;  // dim+1, -(dim+1), 1-dim, dim-1

    uint64_t cells() const { return dim * dim; }
    const Catalogue& catalogue() const { return *catalogue_; }
    const Piece& piece(uint64_t player, uint64_t index) const;

    bool is_valid_move(uint64_t player, const PieceVariant& variant, uint64_t anchor) const;
    void place_tile(uint64_t tile, uint64_t player);
    std::vector<Piece> get_pieces(uint64_t player) const;
    void remove_piece(uint64_t player, uint64_t index);
    std::array<int32_t, kPlayers> get_scores(const std::array<int32_t, kPlayers>& last_piece_sizes) const;
    StateTensor get_rep(bool channels_last, uint64_t player) const;
    // Writes the occupation channels 0..3 relative to player into out.
    void write_occupation(StateTensor& out, uint64_t player) const;

    // The picture of the board: dim lines of dim symbols, then an empty line.
    std::string picture() const;
    void print_board(std::ostream& out) const;
    void print_board() const;  // to std::cout

private:
    std::shared_ptr<const Catalogue> catalogue_;
};

// The start cell of a player; "Invalid player number" for any other number.
uint64_t start_cell(uint64_t player, uint64_t dim);

}  // namespace polycorn
