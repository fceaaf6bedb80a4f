#include "tile_moves.h"

#include <algorithm>
#include <cstring>

#include "error.h"

namespace polycorn {
namespace {

using bits::words_for;

// 64 bits of a bitset starting at bit `start`; bits outside it read as 0.
uint64_t bits_at(const std::vector<uint64_t>& words, int64_t start) {
    const int64_t total = static_cast<int64_t>(words.size()) * 64;
    if (start >= total || start <= -64) return 0;
    if (start < 0) return words[0] << -start;
    const auto w = static_cast<uint64_t>(start) >> 6;
    const auto s = static_cast<unsigned>(start & 63);
    uint64_t out = words[w] >> s;
    if (s != 0 && w + 1 < words.size()) out |= words[w + 1] << (64 - s);
    return out;
}

// The cells around a corner cell that no square of the player may take
// (occupied, edge-adjacent to the player's own squares, or off the board), and
// the player's corner cells there.
struct Neighbourhood {
    Window blocked = 0;
    Window corners = 0;
};

class NeighbourhoodReader {
public:
    NeighbourhoodReader(const Board& board, Player player)
        : dim_(static_cast<int64_t>(board.dim)), corners_(board.corners[player].words()) {
        // One bit per cell, eight cells at a time: isolate the flag bit of
        // each byte and gather the eight bits with one multiplication.
        const unsigned shift = 4 + static_cast<unsigned>(player);
        const uint64_t n = board.cells();
        blocked_.assign(corners_.size(), 0);
        uint64_t t = 0;
        for (; t + 8 <= n; t += 8) {
            uint64_t bytes;
            std::memcpy(&bytes, &board.grid[t], 8);
            const uint64_t flags = (bytes >> shift) & 0x0101010101010101ull;
            blocked_[t >> 6] |= ((flags * 0x0102040810204080ull) >> 56) << (t & 63);
        }
        for (; t < n; ++t) blocked_[t >> 6] |= uint64_t{(board.grid[t] >> shift) & 1u} << (t & 63);
    }

    Neighbourhood at(Tile centre) const {
        constexpr uint64_t kRow = (1u << kWindowSide) - 1;
        const int64_t row = static_cast<int64_t>(centre) / dim_;
        const int64_t col = static_cast<int64_t>(centre) % dim_;
        // Columns of the window that lie off the board.
        uint64_t off = 0;
        for (int dc = -kWindowRadius; dc <= kWindowRadius; ++dc) {
            if (col + dc < 0 || col + dc >= dim_) off |= uint64_t{1} << (dc + kWindowRadius);
        }
        Neighbourhood n;
        for (int dr = -kWindowRadius; dr <= kWindowRadius; ++dr) {
            const int64_t r = row + dr;
            const int shift = (dr + kWindowRadius) * kWindowSide;
            if (r < 0 || r >= dim_) {
                n.blocked |= Window{kRow} << shift;
                continue;
            }
            const int64_t start = r * dim_ + col - kWindowRadius;
            n.blocked |= Window{(bits_at(blocked_, start) & kRow) | off} << shift;
            n.corners |= Window{bits_at(corners_, start) & kRow & ~off} << shift;
        }
        return n;
    }

private:
    int64_t dim_;
    const std::vector<uint64_t>& corners_;
    std::vector<uint64_t> blocked_;
};

}  // namespace

TileMoves get_tile_moves(const Board& board, Player player) {
    check_index(player, kPlayers);
    const Catalogue& catalogue = board.catalogue();
    const PieceList& pieces = board.pieces[player];

    // Candidates found this call, the fit each came from, and every covered cell.
    thread_local std::vector<Placement> found;
    thread_local std::vector<const CornerFit*> found_fits;
    thread_local std::vector<uint64_t> marked;
    found.clear();
    found_fits.clear();
    const uint64_t cells = board.cells();
    marked.assign(words_for(cells), 0);

    if (!pieces.empty() && !board.corners[player].empty()) {
        const NeighbourhoodReader reader(board, player);
        const auto dim = static_cast<int64_t>(board.dim);
        // A placement covering several corner cells is taken only through the
        // first of its squares (in offset order) that lies on a corner cell.
        board.corners[player].for_each([&](Tile corner) {
            const Neighbourhood n = reader.at(corner);
            const int free_edges = ~edge_mask(n.blocked) & (kEdgeMasks - 1);
            Window reach = 0;
            for (uint64_t i = 0; i < pieces.size(); ++i) {
                const uint8_t kind = pieces[i];
                const auto& fits = catalogue.fits[kind];
                for (uint16_t f : catalogue.fits_within[kind][free_edges]) {
                    const CornerFit& fit = fits[f];
                    if ((fit.cells & n.blocked) != 0 || (fit.earlier & n.corners) != 0) continue;
                    found.push_back({i, fit.variant, corner - fit.offset});
                    found_fits.push_back(&fit);
                    reach |= fit.cells;
                }
            }
            for (int half = 0; half < 2; ++half) {
                for (auto bits = static_cast<uint64_t>(reach >> (64 * half)); bits != 0; bits &= bits - 1) {
                    const int b = 64 * half + __builtin_ctzll(bits);
                    const int64_t dr = b / kWindowSide - kWindowRadius, dc = b % kWindowSide - kWindowRadius;
                    bits::set(marked, static_cast<uint64_t>(static_cast<int64_t>(corner) + dr * dim + dc));
                }
            }
        });
    }

    auto table = std::make_shared<MoveTable>();
    const uint64_t count = found.size();
    table->placements.assign(found.begin(), found.end());

    // Keys: every covered cell, ascending, numbered in that order.
    thread_local std::vector<uint32_t> slot;
    if (slot.size() < cells) slot.resize(cells);
    bits::for_each(marked, [&](uint64_t cell) {
        slot[cell] = static_cast<uint32_t>(table->keys.size());
        table->keys.push_back(static_cast<uint32_t>(cell));
    });

    table->words = words_for(count);
    table->covered.resize(count);
    table->masks.assign(table->keys.size() * table->words, 0);
    for (uint64_t i = 0; i < count; ++i) {
        const auto& squares = found_fits[i]->squares;
        const Tile anchor = found[i].anchor;
        for (int q = 0; q < 5; ++q) {
            const uint32_t key = slot[anchor + squares[q]];
            table->covered[i][q] = key;
            table->masks[key * table->words + (i >> 6)] |= uint64_t{1} << (i & 63);
        }
    }

    TileMoves moves;
    moves.alive_ = bits::all_of(count);
    moves.keys_ = bits::all_of(table->keys.size());
    moves.table_ = std::move(table);
    return moves;
}

int64_t TileMoves::key_index(Tile tile) const {
    if (!table_) return -1;
    const auto& keys = table_->keys;
    const auto it = std::lower_bound(keys.begin(), keys.end(), tile, [](uint32_t key, Tile t) { return key < t; });
    if (it == keys.end() || *it != tile) return -1;
    return it - keys.begin();
}

bool TileMoves::empty() const { return !bits::any(keys_); }

uint64_t TileMoves::size() const { return bits::count(keys_); }

bool TileMoves::contains(Tile tile) const {
    const int64_t k = key_index(tile);
    return k >= 0 && bits::test(keys_, static_cast<uint64_t>(k));
}

std::vector<Tile> TileMoves::keys() const {
    std::vector<Tile> out;
    for_each_key([&](Tile tile) { out.push_back(tile); });
    return out;
}

std::vector<Placement> TileMoves::placements(Tile tile) const {
    std::vector<Placement> out;
    if (!contains(tile)) return out;
    const uint64_t* mask = &table_->masks[static_cast<uint64_t>(key_index(tile)) * table_->words];
    for (uint64_t w = 0; w < alive_.size(); ++w) {
        for (uint64_t bits = alive_[w] & mask[w]; bits != 0; bits &= bits - 1) {
            out.push_back(table_->placements[w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits))]);
        }
    }
    return out;
}

std::vector<Placement> TileMoves::all_placements() const {
    std::vector<Placement> out;
    bits::for_each(alive_, [&](uint64_t i) { out.push_back(table_->placements[i]); });
    return out;
}

bool TileMoves::narrow(Tile tile, const Board& board) {
    const int64_t k = key_index(tile);
    if (k < 0 || !bits::test(keys_, static_cast<uint64_t>(k))) return false;
    const uint64_t* mask = &table_->masks[static_cast<uint64_t>(k) * table_->words];
    for (uint64_t w = 0; w < alive_.size(); ++w) alive_[w] &= mask[w];
    std::fill(keys_.begin(), keys_.end(), 0);
    bits::for_each(alive_, [&](uint64_t i) {
        for (uint32_t key : table_->covered[i]) {
            if ((board.grid[table_->keys[key]] & kOwnerBits) == 0) bits::set(keys_, key);
        }
    });
    return true;
}

bool TileMoves::alive_empty() const { return !bits::any(alive_); }

uint64_t TileMoves::any_piece() const {
    for (uint64_t w = 0; w < alive_.size(); ++w) {
        if (alive_[w] != 0) return table_->placements[w * 64 + static_cast<uint64_t>(__builtin_ctzll(alive_[w]))].piece;
    }
    fatal("valid_moves must be non-empty");
}

}  // namespace polycorn
