#include "tile_moves.h"

#include <algorithm>

#include "error.h"

namespace polycorn {
namespace {

constexpr uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }

bool test_bit(const std::vector<uint64_t>& bits, uint64_t i) { return (bits[i >> 6] >> (i & 63)) & 1u; }
void set_bit(std::vector<uint64_t>& bits, uint64_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); }

template <class F>
void for_each_bit(const uint64_t* words, uint64_t count, F&& f) {
    for (uint64_t w = 0; w < count; ++w) {
        for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            f(w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits)));
        }
    }
}

// The cells around `centre` that no square of `player` may take (occupied,
// edge-adjacent to the player's own squares, or off the board), and the
// player's corner cells there.
struct Neighbourhood {
    Window blocked = 0;
    Window corners = 0;
};

Neighbourhood neighbourhood(const Board& board, uint64_t player, uint64_t centre) {
    const auto dim = static_cast<int64_t>(board.dim);
    const int64_t row = static_cast<int64_t>(centre) / dim;
    const int64_t col = static_cast<int64_t>(centre) % dim;
    const uint8_t flag = blocked_flag(player);
    const CellSet& corners = board.corners[player];
    Neighbourhood n;
    for (int dr = -kWindowRadius; dr <= kWindowRadius; ++dr) {
        const int64_t r = row + dr;
        for (int dc = -kWindowRadius; dc <= kWindowRadius; ++dc) {
            const int64_t c = col + dc;
            const Window bit = Window{1} << window_bit(dr, dc);
            if (r < 0 || r >= dim || c < 0 || c >= dim) {
                n.blocked |= bit;
                continue;
            }
            const auto cell = static_cast<uint64_t>(r * dim + c);
            if (board.grid[cell] & flag) n.blocked |= bit;
            if (corners.contains(cell)) n.corners |= bit;
        }
    }
    return n;
}

}  // namespace

TileMoves get_tile_moves(const Board& board, uint64_t player) {
    check_index(player, kPlayers);
    const Catalogue& catalogue = board.catalogue();
    const PieceList& pieces = board.pieces[player];

    auto table = std::make_shared<MoveTable>();
    // A placement covering several corner cells is taken only through the
    // first of its squares (in offset order) that lies on a corner cell.
    board.corners[player].for_each([&](uint64_t corner) {
        const Neighbourhood n = neighbourhood(board, player, corner);
        for (uint64_t i = 0; i < pieces.size(); ++i) {
            for (const CornerFit& fit : catalogue.fits[pieces[i]]) {
                if ((fit.cells & n.blocked) == 0 && (fit.earlier & n.corners) == 0) {
                    table->placements.push_back({i, fit.variant, corner - fit.offset});
                }
            }
        }
    });

    // Keys: every covered cell, ascending, numbered in that order.
    thread_local std::vector<uint64_t> marked;
    thread_local std::vector<uint32_t> slot;
    const uint64_t cells = board.cells();
    marked.assign(words_for(cells), 0);
    if (slot.size() < cells) slot.resize(cells);
    auto offsets_of = [&](const Placement& p) -> const std::vector<uint64_t>& {
        return catalogue.pieces[pieces[p.piece]].variants[p.variant].offsets;
    };
    for (const Placement& p : table->placements) {
        for (uint64_t o : offsets_of(p)) set_bit(marked, p.anchor + o);
    }
    for_each_bit(marked.data(), marked.size(), [&](uint64_t cell) {
        slot[cell] = static_cast<uint32_t>(table->keys.size());
        table->keys.push_back(static_cast<uint32_t>(cell));
    });

    const uint64_t count = table->placements.size();
    table->words = words_for(count);
    table->covered.resize(count);
    table->covered_count.resize(count);
    table->masks.assign(table->keys.size() * table->words, 0);
    for (uint64_t i = 0; i < count; ++i) {
        const Placement& p = table->placements[i];
        uint8_t n = 0;
        for (uint64_t o : offsets_of(p)) {
            const uint32_t key = slot[p.anchor + o];
            table->covered[i][n++] = key;
            table->masks[key * table->words + (i >> 6)] |= uint64_t{1} << (i & 63);
        }
        table->covered_count[i] = n;
    }

    TileMoves moves;
    moves.alive_.assign(table->words, ~uint64_t{0});
    if (count % 64 != 0) moves.alive_.back() = (uint64_t{1} << (count % 64)) - 1;
    const uint64_t keys = table->keys.size();
    moves.keys_.assign(words_for(keys), ~uint64_t{0});
    if (keys % 64 != 0) moves.keys_.back() = (uint64_t{1} << (keys % 64)) - 1;
    moves.table_ = std::move(table);
    return moves;
}

int64_t TileMoves::key_index(uint64_t tile) const {
    if (!table_) return -1;
    const auto& keys = table_->keys;
    const auto it = std::lower_bound(keys.begin(), keys.end(), tile,
                                     [](uint32_t key, uint64_t t) { return key < t; });
    if (it == keys.end() || *it != tile) return -1;
    return it - keys.begin();
}

bool TileMoves::empty() const {
    for (uint64_t w : keys_) {
        if (w != 0) return false;
    }
    return true;
}

uint64_t TileMoves::size() const {
    uint64_t n = 0;
    for (uint64_t w : keys_) n += static_cast<uint64_t>(__builtin_popcountll(w));
    return n;
}

bool TileMoves::contains(uint64_t tile) const {
    const int64_t k = key_index(tile);
    return k >= 0 && test_bit(keys_, static_cast<uint64_t>(k));
}

std::vector<uint64_t> TileMoves::keys() const {
    std::vector<uint64_t> out;
    for_each_key([&](uint64_t tile) { out.push_back(tile); });
    return out;
}

std::vector<Placement> TileMoves::placements(uint64_t tile) const {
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
    for_each_bit(alive_.data(), alive_.size(), [&](uint64_t i) { out.push_back(table_->placements[i]); });
    return out;
}

bool TileMoves::narrow(uint64_t tile, const Board& board) {
    const int64_t k = key_index(tile);
    if (k < 0 || !test_bit(keys_, static_cast<uint64_t>(k))) return false;
    const uint64_t* mask = &table_->masks[static_cast<uint64_t>(k) * table_->words];
    for (uint64_t w = 0; w < alive_.size(); ++w) alive_[w] &= mask[w];
    std::fill(keys_.begin(), keys_.end(), 0);
    for_each_bit(alive_.data(), alive_.size(), [&](uint64_t i) {
        const auto& covered = table_->covered[i];
        for (uint8_t s = 0; s < table_->covered_count[i]; ++s) {
            if ((board.grid[table_->keys[covered[s]]] & kOwnerBits) == 0) set_bit(keys_, covered[s]);
        }
    });
    return true;
}

bool TileMoves::alive_empty() const {
    for (uint64_t w : alive_) {
        if (w != 0) return false;
    }
    return true;
}

uint64_t TileMoves::any_piece() const {
    for (uint64_t w = 0; w < alive_.size(); ++w) {
        if (alive_[w] != 0) return table_->placements[w * 64 + static_cast<uint64_t>(__builtin_ctzll(alive_[w]))].piece;
    }
    fatal("valid_moves must be non-empty");
}

}  // namespace polycorn
