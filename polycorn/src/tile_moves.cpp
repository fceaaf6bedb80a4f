#include "tile_moves.h"

#include <algorithm>
#include <cstring>

#include "error.h"

namespace polycorn {
namespace {

using bits::words_for;
using Entry = MoveTable::Entry;
using Group = MoveTable::Group;

constexpr uint64_t kRow = (uint64_t{1} << kWindowSide) - 1;

// The bits [from, to) of a word, for from < to <= 64.
constexpr uint64_t bit_range(uint64_t from, uint64_t to) {
    return (to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & (~uint64_t{0} << from);
}

// The cells where no square of a player may go (occupied, edge-adjacent to
// one of its squares, or off the board), one bit each, row by row: every row
// is padded with four blocked columns on either side and starts on a word of
// its own, and four blocked rows lie above and below the board, so that the
// nine cells of a window row are one shift away.
class BlockedRows {
public:
    void read(const Board& board, Player player) {
        // First one bit per cell in cell order, eight cells at a time:
        // isolate the flag bit of each byte and gather the eight bits with
        // one multiplication. A spare word at the end lets every row be read
        // 64 bits at a time.
        const unsigned shift = 4 + static_cast<unsigned>(player);
        const uint64_t n = board.cells();
        const uint8_t* grid = board.grid.data();
        flat_.assign(words_for(n) + 1, 0);
        uint64_t t = 0;
        for (; t + 8 <= n; t += 8) {
            uint64_t bytes;
            std::memcpy(&bytes, grid + t, 8);
            const uint64_t flags = (bytes >> shift) & 0x0101010101010101ull;
            flat_[t >> 6] |= ((flags * 0x0102040810204080ull) >> 56) << (t & 63);
        }
        for (; t < n; ++t) flat_[t >> 6] |= uint64_t{(grid[t] >> shift) & 1u} << (t & 63);

        // Then row by row, each word of a padded row taking the cells of
        // its columns and the padding around them.
        const Dim dim = board.dim;
        stride_ = words_for(dim + 2 * kWindowRadius);
        words_.assign((dim + 2 * kWindowRadius) * stride_, ~uint64_t{0});
        for (uint64_t j = 0; j < stride_; ++j) {
            // Word j of a padded row holds padded positions [64j, 64j + 64),
            // which are the columns from 64j - 4 on; the board's columns are
            // the padded positions [4, dim + 4).
            const uint64_t first = std::max<uint64_t>(64 * j, kWindowRadius);
            const uint64_t end = std::min<uint64_t>(64 * j + 64, dim + kWindowRadius);
            const uint64_t on_board = first >= end ? 0 : bit_range(first - 64 * j, end - 64 * j);
            uint64_t* out = &words_[kWindowRadius * stride_ + j];
            int64_t start = static_cast<int64_t>(64 * j) - kWindowRadius;
            for (uint64_t r = 0; r < dim; ++r, out += stride_, start += static_cast<int64_t>(dim)) {
                *out = (flat_bits(start) & on_board) | ~on_board;
            }
        }
    }

    // The window around the cell at (row, col).
    Window around(int64_t row, int64_t col) const {
        const auto p = static_cast<uint64_t>(col);  // the window's first column in the padded row
        const uint64_t word = p >> 6;
        const auto s = static_cast<unsigned>(p & 63);
        const uint64_t* rows = &words_[static_cast<uint64_t>(row) * stride_ + word];
        Window w = 0;
#pragma GCC unroll 9
        for (int dr = 0; dr < kWindowSide; ++dr) {
            const uint64_t* r = rows + static_cast<uint64_t>(dr) * stride_;
            uint64_t bits = r[0] >> s;
            if (s > 64 - kWindowSide) bits |= r[1] << (64 - s);
            w |= Window{bits & kRow} << (dr * kWindowSide);
        }
        return w;
    }

private:
    // 64 bits of the cells in cell order from start on (which is at least -64);
    // those before the first cell read as 0.
    uint64_t flat_bits(int64_t start) const {
        if (start < 0) return flat_[0] << -start;
        const auto w = static_cast<uint64_t>(start) >> 6;
        const auto s = static_cast<unsigned>(start & 63);
        if (w >= flat_.size()) return 0;
        uint64_t out = flat_[w] >> s;
        if (s != 0 && w + 1 < flat_.size()) out |= flat_[w + 1] << (64 - s);
        return out;
    }

    uint64_t stride_ = 0;
    bits::Words flat_;
    bits::Words words_;
};

struct CellAt {
    int64_t row, col;
};

// The row and column of every member of a cell set.
void locate(const bits::Words& set, int64_t dim, std::vector<CellAt>& out) {
    out.clear();
    bits::for_each(set, [&](uint64_t cell) {
        out.push_back({static_cast<int64_t>(cell) / dim, static_cast<int64_t>(cell) % dim});
    });
}

// The cells of a list that lie in the window around (row, col). The lists
// are the corner cells of one player, a few dozen at most.
Window window_of(const std::vector<CellAt>& cells, int64_t row, int64_t col) {
    Window w = 0;
    for (const CellAt& c : cells) {
        const int64_t dr = c.row - row, dc = c.col - col;
        if (dr >= -kWindowRadius && dr <= kWindowRadius && dc >= -kWindowRadius && dc <= kWindowRadius) {
            w |= Window{1} << window_bit(static_cast<int>(dr), static_cast<int>(dc));
        }
    }
    return w;
}

// Adds the cells of a window around (row, col), all of them on the board, to a cell set.
void add_window(bits::Span set, int64_t dim, int64_t row, int64_t col, Window w) {
#pragma GCC unroll 9
    for (int dr = -kWindowRadius; dr <= kWindowRadius; ++dr) {
        uint64_t bits = static_cast<uint64_t>(w >> ((dr + kWindowRadius) * kWindowSide)) & kRow;
        if (bits == 0) continue;
        int64_t start = (row + dr) * dim + col - kWindowRadius;
        if (start < 0) {  // only columns left of the board, which hold nothing
            bits >>= -start;
            start = 0;
        }
        const auto word = static_cast<uint64_t>(start) >> 6;
        const auto s = static_cast<unsigned>(start & 63);
        set[word] |= bits << s;
        // The cells spilling into the next word are on the board, so it exists.
        if (s > 64 - kWindowSide && (bits >> (64 - s)) != 0) set[word + 1] |= bits >> (64 - s);
    }
}

// Calls f(word index, its bits in [begin, end)) for every word of w that has
// set bits there.
template <class F>
void for_each_word_in(bits::View w, uint64_t begin, uint64_t end, F&& f) {
    if (begin >= end) return;
    const uint64_t last = (end - 1) >> 6;
    for (uint64_t i = begin >> 6; i <= last; ++i) {
        const uint64_t from = i == begin >> 6 ? begin & 63 : 0;
        const uint64_t to = i == last ? ((end - 1) & 63) + 1 : 64;
        const uint64_t word = w[i] & bit_range(from, to);
        if (word != 0) f(i, word);
    }
}

// Where tile lies in the window of a group's corner cell, or -1 outside it.
int window_bit_of(int64_t row, int64_t col, const Group& g) {
    const int64_t dr = row - g.row, dc = col - g.col;
    if (dr < -kWindowRadius || dr > kWindowRadius || dc < -kWindowRadius || dc > kWindowRadius) return -1;
    return window_bit(static_cast<int>(dr), static_cast<int>(dc));
}

// Whether previous can be the start of the new table: the same player on a
// board of the same side that has only filled up since. Its pieces may only
// have shrunk, and every corner cell it lost must have been taken or blocked.
bool can_derive(const MoveTable* previous, const Board& board, Player player, uint32_t kinds) {
    if (previous == nullptr || previous->player != player || previous->dim != board.dim) return false;
    if ((kinds & ~previous->kinds) != 0) return false;
    const bits::Words& now = board.corners[player].words();
    const uint8_t flag = blocked_flag(player);
    for (uint64_t w = 0; w < now.size(); ++w) {
        for (uint64_t lost = previous->corners[w] & ~now[w]; lost != 0; lost &= lost - 1) {
            const uint64_t cell = w * 64 + static_cast<uint64_t>(__builtin_ctzll(lost));
            if ((board.grid[cell] & flag) == 0) return false;
        }
    }
    return true;
}

}  // namespace

TileMoves get_tile_moves(const Board& board, Player player) { return get_tile_moves(board, player, nullptr); }

TileMoves get_tile_moves(const Board& board, Player player, const std::shared_ptr<const MoveTable>& previous) {
    check_index(player, kPlayers);
    const Catalogue& catalogue = board.catalogue();
    const PieceList& pieces = board.pieces[player];
    const bits::Words& corners = board.corners[player].words();
    const auto dim = static_cast<int64_t>(board.dim);

    auto table = std::make_shared<MoveTable>();
    table->player = player;
    table->dim = board.dim;
    table->corners = corners;
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        table->kinds |= uint32_t{1} << pieces[i];
        table->piece_index[pieces[i]] = static_cast<uint8_t>(i);
    }
    const uint32_t kinds = table->kinds;

    // Built in scratch space of the thread, each entry written before it is
    // known to be kept, then copied into the table.
    thread_local std::vector<Entry> entries_scratch;
    thread_local std::vector<Group> groups_scratch;
    auto& entries = entries_scratch;
    auto& groups = groups_scratch;
    uint64_t count = 0;
    groups.clear();
    auto room = [&](uint64_t more) {
        if (entries.size() < count + more) entries.resize(count + more);
    };

    thread_local bits::Words keys_scratch;
    auto& keys = keys_scratch;
    keys.assign(words_for(board.cells()), 0);
    auto close_group = [&](int64_t row, int64_t col, Window reach) {
        if (reach == 0) return;
        groups.push_back({static_cast<int32_t>(row), static_cast<int32_t>(col), static_cast<uint32_t>(count)});
        add_window(keys, dim, row, col, reach);
    };

    // The corner cells split into those the previous table already went
    // through (kept) and the others (gained).
    thread_local bits::Words kept_scratch, gained_scratch;
    thread_local BlockedRows blocked_scratch;
    auto& kept = kept_scratch;
    auto& gained = gained_scratch;
    auto& blocked_cells = blocked_scratch;
    bool blocked_read = false;
    kept.assign(corners.size(), 0);
    gained = corners;
    if (kinds != 0 && can_derive(previous.get(), board, player, kinds)) {
        for (uint64_t w = 0; w < corners.size(); ++w) {
            kept[w] = corners[w] & previous->corners[w];
            gained[w] = corners[w] & ~previous->corners[w];
        }
        // A placement of the previous table is still legal unless its piece
        // is used or one of its cells has been blocked since. A lost corner
        // cell is blocked, and with it every placement found through it.
        blocked_cells.read(board, player);
        blocked_read = true;
        room(previous->entries.size());
        uint32_t begin = 0;
        for (const Group& g : previous->groups) {
            const uint32_t end = g.end;
            const uint32_t first = begin;
            begin = end;
            if (!bits::test(corners, static_cast<uint64_t>(g.row * dim + g.col))) continue;
            const Window blocked = blocked_cells.around(g.row, g.col);
            const uint64_t group_begin = count;
            for (uint32_t i = first; i < end; ++i) {
                const Entry& e = previous->entries[i];
                entries[count] = e;
                count += ((kinds >> e.kind()) & 1u) != 0 && (e.cells() & blocked) == 0;
            }
            Window reach = 0;
            for (uint64_t i = group_begin; i < count; ++i) reach |= entries[i].cells();
            close_group(g.row, g.col, reach);
        }
    }

    if (kinds != 0 && bits::any(gained)) {
        // Every other legal placement goes through a gained corner cell and
        // through no kept one. One that covers several gained corner cells is
        // taken only through the first of its squares (in offset order) that
        // lies on one of them.
        if (!blocked_read) blocked_cells.read(board, player);
        thread_local std::vector<CellAt> kept_scratch_at, gained_scratch_at;
        auto& kept_at = kept_scratch_at;
        auto& gained_at = gained_scratch_at;
        locate(kept, dim, kept_at);
        locate(gained, dim, gained_at);
        for (const CellAt& corner : gained_at) {
            const int64_t row = corner.row, col = corner.col;
            const Window blocked = blocked_cells.around(row, col) | window_of(kept_at, row, col);
            const Window others = window_of(gained_at, row, col);
            const int free_edges = ~edge_mask(blocked) & (kEdgeMasks - 1);
            room(catalogue.fits_per_cell);
            Window reach = 0;
            for (uint64_t i = 0; i < pieces.size(); ++i) {
                const uint8_t kind = pieces[i];
                const auto& within = catalogue.fits_within[kind][free_edges];
                // Test 64 fits at a time, then add the ones that fit.
                for (uint64_t base = 0; base < within.size(); base += 64) {
                    const uint64_t n = std::min<uint64_t>(64, within.size() - base);
                    const CornerFit* fits = within.data() + base;
                    uint64_t fit_here = 0;
                    for (uint64_t j = 0; j < n; ++j) {
                        const bool free = ((fits[j].cells & blocked) | (fits[j].earlier & others)) == 0;
                        fit_here |= uint64_t{free} << j;
                    }
                    for (; fit_here != 0; fit_here &= fit_here - 1) {
                        const CornerFit& fit = fits[__builtin_ctzll(fit_here)];
                        entries[count++] = Entry::make(fit.cells, kind, fit.variant, fit.offset);
                        reach |= fit.cells;
                    }
                }
            }
            close_group(row, col, reach);
        }
    }

    table->entries.assign(entries.begin(), entries.begin() + static_cast<int64_t>(count));
    table->groups = groups;
    TileMoves moves;
    moves.alive_words_ = words_for(count);
    moves.bits_.resize(moves.alive_words_ + keys.size());
    bits::fill_lowest(moves.alive_bits(), count);
    std::copy(keys.begin(), keys.end(), moves.keys_bits().begin());
    moves.table_ = std::move(table);
    return moves;
}

std::vector<Tile> TileMoves::keys() const {
    std::vector<Tile> out(size());
    Tile* next = out.data();
    for_each_key([&](Tile tile) { *next++ = tile; });
    return out;
}

template <class F>
void TileMoves::for_each_alive(F&& f) const {
    // Entries are in group order, so the group of each follows from the one before.
    const auto& groups = table_->groups;
    uint64_t g = 0;
    bits::for_each(alive_bits(), [&](uint64_t i) {
        while (i >= groups[g].end) ++g;
        f(i, groups[g]);
    });
}

std::vector<Placement> TileMoves::placements(Tile tile) const {
    std::vector<Placement> out;
    if (!contains(tile)) return out;
    const auto dim = static_cast<int64_t>(table_->dim);
    const int64_t row = static_cast<int64_t>(tile) / dim, col = static_cast<int64_t>(tile) % dim;
    for_each_alive([&](uint64_t i, const Group& g) {
        const int bit = window_bit_of(row, col, g);
        const Entry& e = table_->entries[i];
        if (bit >= 0 && ((e.cells() >> bit) & 1u) != 0) out.push_back(table_->placement(e, g));
    });
    return out;
}

std::vector<Placement> TileMoves::all_placements() const {
    std::vector<Placement> out;
    for_each_alive([&](uint64_t i, const Group& g) { out.push_back(table_->placement(table_->entries[i], g)); });
    return out;
}

bool TileMoves::narrow(Tile tile) {
    if (!contains(tile)) return false;
    const MoveTable& table = *table_;
    const auto dim = static_cast<int64_t>(table.dim);
    const int64_t row = static_cast<int64_t>(tile) / dim, col = static_cast<int64_t>(tile) % dim;
    thread_local bits::Words before_scratch;
    auto& before = before_scratch;
    before = bits_;
    const bits::View was_alive(before.data(), alive_words_);
    std::fill(bits_.begin(), bits_.end(), 0);
    const bits::Span alive = alive_bits();
    const bits::Span keys = keys_bits();

    // Only a group whose corner cell lies within reach of tile can hold a
    // placement through it: keep its entries through tile and gather their
    // cells; every other group loses all of its entries.
    uint32_t first = 0;
    for (const Group& g : table.groups) {
        const uint32_t begin = first;
        first = g.end;
        const int bit = window_bit_of(row, col, g);
        if (bit < 0) continue;
        Window reach = 0;
        for_each_word_in(was_alive, begin, g.end, [&](uint64_t w, uint64_t live) {
            uint64_t keep = 0;
            for (uint64_t rest = live; rest != 0; rest &= rest - 1) {
                const int b = __builtin_ctzll(rest);
                keep |= uint64_t{table.entries[w * 64 + static_cast<uint64_t>(b)].covers(bit)} << b;
            }
            alive[w] |= keep;
            for (; keep != 0; keep &= keep - 1)
                reach |= table.entries[w * 64 + static_cast<uint64_t>(__builtin_ctzll(keep))].cells();
        });
        if (reach != 0) add_window(keys, dim, g.row, g.col, reach);
    }
    // The keys only shrink within a turn: the new ones are the cells of the
    // placements left that were keys before, other than tile.
    const uint64_t* keys_before = before.data() + alive_words_;
    for (uint64_t w = 0; w < keys.size(); ++w) keys[w] &= keys_before[w];
    bits::clear(keys, tile);
    return true;
}

uint64_t TileMoves::any_piece() const {
    const bits::View alive = alive_bits();
    for (uint64_t w = 0; w < alive.size(); ++w) {
        if (alive[w] != 0) {
            const auto i = w * 64 + static_cast<uint64_t>(__builtin_ctzll(alive[w]));
            return table_->piece_index[table_->entries[i].kind()];
        }
    }
    fatal("valid_moves must be non-empty");
}

}  // namespace polycorn
