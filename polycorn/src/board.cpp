/*
 * Keeps the board's cell bytes and corner sets up to date as squares are laid, so that testing a
 * placement needs no search of the neighbourhood. The low four bits of a byte name the owner (0
 * for none) and the high four hold one blocked flag per player. place_tile updates both bytes and
 * corners, and is_valid_move, the scores and the occupation planes read them. Laying squares does
 * not touch the piece list: the caller removes the piece once its last square is down.
 */
#include "board.h"

#include <cstring>
#include <iostream>

#include "error.h"

namespace polycorn {

// Shifts the later kinds down to keep the order, so an index above the removed one names a
// different piece afterwards.
void PieceList::remove(uint64_t index) {
    check_index(index, count);
    for (uint64_t i = index; i + 1 < count; ++i) kinds[i] = kinds[i + 1];
    --count;
}

std::vector<Tile> CellSet::cells() const {
    std::vector<Tile> out;
    for_each([&](Tile cell) { out.push_back(cell); });
    return out;
}

// Players start in the corners clockwise from the top left: on a side of 20 the cells are 0, 19,
// 399 and 380.
Tile start_cell(Player player, Dim dim) {
    switch (player) {
        case 0: return 0;
        case 1: return dim - 1;
        case 2: return dim * dim - 1;
        case 3: return (dim - 1) * dim;
        default: fatal("Invalid player number");
    }
}

namespace {

// Runs in the first member initialiser, before dim * dim sizes the grid.
Dim checked_dim(Dim dim) {
    if (dim < kMinDim || dim > kMaxDim) {
        fatal("Invalid board size: dim must be between " + std::to_string(kMinDim) + " and " + std::to_string(kMaxDim) +
              " (dim * dim must fit in a signed 32-bit integer), got " + std::to_string(dim));
    }
    return dim;
}

}  // namespace

// Before any square is laid, a player's only corner cell is its start cell, which forces the first
// piece to cover it.
Board::Board(Dim dim_in)
    : dim(checked_dim(dim_in)),
      grid(dim * dim, 0),
      diagonals{static_cast<int32_t>(dim + 1), -static_cast<int32_t>(dim + 1), 1 - static_cast<int32_t>(dim),
                static_cast<int32_t>(dim) - 1},
      catalogue_(Catalogue::for_dim(dim)) {
    PieceList all;
    for (uint64_t id = 0; id < kPieceKinds; ++id) all.kinds[id] = static_cast<uint8_t>(id);
    all.count = kPieceKinds;
    for (uint64_t p = 0; p < kPlayers; ++p) {
        pieces[p] = all;
        corners[p] = CellSet(cells());
        corners[p].insert(start_cell(Player{p}, dim));
    }
}

const Piece& Board::piece(Player player, uint64_t index) const {
    check_index(player, kPlayers);
    check_index(index, pieces[player].size());
    return catalogue_->pieces[pieces[player][index]];
}

bool Board::is_valid_move(Player player, const PieceVariant& variant, Tile anchor) const {
    const uint64_t n = cells();
    const auto& mask = variant.mask;
    // Testing anchor > n first keeps n - anchor from wrapping.
    if (anchor > n || mask.size() > n - anchor) return false;
    // Stops a piece from running over the right edge into the next row: on a side of 20, column 18
    // plus width 3 is 21 and is refused.
    if (anchor % dim + variant.width > dim) return false;
    check_index(player, kPlayers);
    const uint8_t flag = blocked_flag(player);
    for (uint64_t i = 0; i < mask.size(); ++i) {
        if (mask[i] && (grid[anchor + i] & flag)) return false;
    }
    if (variant.offsets.empty() || corners[player].empty()) return false;
    // One square on a corner cell is enough. The loop above has already ruled out occupied cells
    // and those beside the player's own squares.
    for (uint64_t o : variant.offsets) {
        if (corners[player].contains(anchor + o)) return true;
    }
    return false;
}

// Checks ranges only, so the caller must have settled that the tile is legal.
void Board::place_tile(Player player, Tile tile) {
    check_index(player, kPlayers);
    check_index(tile, cells());
    const uint8_t flag = blocked_flag(player);
    // Sets all four blocked flags with the owner, so one flag test also finds occupied cells.
    // Player 2's square reads 0xF3.
    grid[tile] = static_cast<uint8_t>(kOccupiedFlags + player + 1);
    for (auto& set : corners) set.erase(tile);

    const uint64_t col = tile % dim;
    // On an occupied neighbour this changes nothing, since its flags are all set already.
    auto block = [&](Tile cell) {
        grid[cell] |= flag;
        corners[player].erase(cell);
    };
    if (col > 0) block(tile - 1);
    if (col < dim - 1) block(tile + 1);
    if (tile >= dim) block(tile - dim);
    if (tile < dim * (dim - 1)) block(tile + dim);

    for (int32_t d : diagonals) {
        const int64_t n = static_cast<int64_t>(tile) + d;
        if (n < 0 || n >= static_cast<int64_t>(cells())) continue;
        const auto cell = static_cast<Tile>(n);
        // Skips cells that are occupied or lie beside another of the player's squares, which can
        // never become its corner cells.
        if (grid[cell] & flag) continue;
        const uint64_t ncol = cell % dim;
        // A diagonal step can wrap round the side edge: on a side of 20, tile 20 plus 19 is 39, at
        // the far end of the same row.
        if ((col == 0 && ncol == dim - 1) || (col == dim - 1 && ncol == 0)) continue;
        corners[player].insert(cell);
    }
}

std::vector<Piece> Board::get_pieces(Player player) const {
    check_index(player, kPlayers);
    std::vector<Piece> out;
    out.reserve(pieces[player].size());
    for (uint64_t i = 0; i < pieces[player].size(); ++i) out.push_back(catalogue_->pieces[pieces[player][i]]);
    return out;
}

void Board::remove_piece(Player player, uint64_t index) {
    check_index(player, kPlayers);
    pieces[player].remove(index);
}

std::array<int32_t, kPlayers> Board::get_scores(const std::array<int32_t, kPlayers>& last_piece_sizes) const {
    std::array<int32_t, kPlayers> count{};
    for (uint8_t b : grid) {
        const uint8_t owner = b & kOwnerBits;
        if (owner >= 1 && owner <= kPlayers) ++count[owner - 1];
    }
    std::array<int32_t, kPlayers> scores{};
    for (uint64_t p = 0; p < kPlayers; ++p) {
        scores[p] = count[p] - kTotalSquares;
        // The size of the last completed piece picks the bonus, so last_piece_sizes must be up to
        // date before scoring.
        if (pieces[p].empty()) scores[p] += last_piece_sizes[p] == 1 ? kSingleSquareLastBonus : kAllPlacedBonus;
    }
    return scores;
}

StateTensor Board::get_rep(Player player, Layout layout) const {
    StateTensor rep(layout, kPlayers, dim);
    write_occupation(player, layout, kPlayers, rep.data.data());
    return rep;
}

void Board::write_occupation(Player player, Layout layout, uint64_t channels, uint8_t* out) const {
    if (channels < kPlayers) fatal("The occupation needs four channels at least");
    const uint64_t n = cells();
    const uint8_t* bytes = grid.data();
    // Channel k holds the squares of player (player + k) mod 4, whose owner
    // bits read that player's number plus one.
    uint8_t owner_bits[kPlayers];
    // For player 2 the channels look for owner bits 3, 4, 1 and 2.
    for (uint64_t k = 0; k < kPlayers; ++k) owner_bits[k] = static_cast<uint8_t>((player + k) % kPlayers + 1);
    if (layout == Layout::PlanesFirst) {
        // Plane by plane, each a compare over the whole grid (vectorised).
        for (uint64_t k = 0; k < kPlayers; ++k) {
            uint8_t* plane = out + k * n;
            const uint8_t want = owner_bits[k];
            for (Tile t = 0; t < n; ++t) plane[t] = (bytes[t] & kOwnerBits) == want;
        }
        // The caller's buffer may hold old data, and Game::write_game_state only writes ones into
        // its extra channel. With four channels the length is zero.
        std::memset(out + kPlayers * n, 0, (channels - kPlayers) * n);
    } else {
        for (Tile t = 0; t < n; ++t) {
            const uint8_t owner = bytes[t] & kOwnerBits;
            uint8_t* cell = out + t * channels;
            for (uint64_t k = 0; k < kPlayers; ++k) cell[k] = owner == owner_bits[k];
            for (uint64_t k = kPlayers; k < channels; ++k) cell[k] = 0;
        }
    }
}

std::string Board::picture() const {
    static constexpr const char* kSymbols[] = {"⬜", "🟥", "🟦", "🟨", "🟩"};
    std::string out;
    // Room for up to four UTF-8 bytes per symbol, dim line ends and the final empty line.
    out.reserve(cells() * 4 + dim + 1);
    for (Tile t = 0; t < cells(); ++t) {
        const uint8_t owner = grid[t] & kOwnerBits;
        out += kSymbols[owner <= 4 ? owner : 0];
        if (t % dim == dim - 1) out += '\n';
    }
    out += '\n';
    return out;
}

void Board::print_board(std::ostream& out) const { out << picture() << std::flush; }

void Board::print_board() const { print_board(std::cout); }

}  // namespace polycorn
