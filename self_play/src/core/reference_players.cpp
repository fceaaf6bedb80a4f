/*
 * Chooses tiles for players without a network, by uniform draws or by heuristics over whole
 * placements. Both heuristics start from the legal placements of the largest piece, turn each into
 * board cells and score it with corner_balance. Greedy stops there, while lookahead lays the
 * best-scored ones on copies of the board and counts what each player could still do. The game
 * passed in is only read, and chance enters through the caller's generator alone.
 */
#include "reference_players.h"

#include <algorithm>
#include <limits>

#include "fatal.h"

namespace self_play {

using polycorn::Board;
using polycorn::Game;
using polycorn::Placement;
using polycorn::Player;
using polycorn::Tile;

polycorn::Tile random_tile(const Game& game, Rng& rng) {
    const uint64_t n = game.tile_moves.size();
    if (n == 0) stop("A player to move has no legal tile");
    const uint64_t k = uniform_index(rng, n);
    Tile tile = 0;
    uint64_t i = 0;
    // The walk goes on past the k-th key, with i counting every key. With n = 5 and k = 2 the
    // third key is kept; as k < n, one key always matches.
    game.tile_moves.for_each_key([&](Tile t) {
        if (i++ == k) tile = t;
    });
    return tile;
}

std::vector<Tile> placement_cells(const Game& game, const Placement& placement) {
    const auto& variant = game.board.piece(game.current_player, placement.piece).variants.at(placement.variant);
    std::vector<Tile> cells;
    cells.reserve(variant.offsets.size());
    // Offsets are relative to the anchor, so one addition gives the cell: anchor 45 with offsets
    // 0, 1 and 20 covers 45, 46 and 65.
    for (uint64_t offset : variant.offsets) cells.push_back(placement.anchor + offset);
    return cells;  // the offsets ascend
}

namespace {

// Cells are numbered row by row, so neighbours differ by dim (vertical) or by 1 (horizontal). The
// modulo rejects a pair split over two rows: with dim 20, cells 19 and 20 differ by 1, but 20
// starts a new row.
bool edge_to_edge(Tile a, Tile b, uint64_t dim) {
    if (a > b) std::swap(a, b);
    return b - a == dim || (b - a == 1 && b % dim != 0);
}

bool contains(const std::vector<Tile>& cells, Tile cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

// The legal placements of the largest piece the player to move can lay.
std::vector<Placement> largest_placements(const Game& game) {
    std::vector<Placement> all = game.tile_moves.all_placements();
    if (all.empty()) stop("A player to move has no legal placement");
    int32_t largest = 0;
    for (const Placement& p : all) largest = std::max(largest, game.board.piece(game.current_player, p.piece).size);
    // The largest size is known only after a full pass, hence the second one. At least one
    // placement survives, which the callers rely on when they pick from the result.
    std::erase_if(all,
                  [&](const Placement& p) { return game.board.piece(game.current_player, p.piece).size != largest; });
    return all;
}

}  // namespace

int64_t corner_balance(const Board& board, Player player, const std::vector<Tile>& cells) {
    const uint64_t dim = board.dim;
    const uint8_t flag = polycorn::blocked_flag(player);
    std::vector<Tile> created;
    for (Tile s : cells) {
        const uint64_t col = s % dim;
        for (int32_t d : board.diagonals) {
            // Signed arithmetic, because a diagonal step up from the first row gives a negative
            // index.
            const int64_t n = static_cast<int64_t>(s) + d;
            if (n < 0 || n >= static_cast<int64_t>(board.cells())) continue;
            const auto c = static_cast<Tile>(n);
            const uint64_t ncol = c % dim;
            // A diagonal step over the left or right edge lands at the opposite side of the board.
            // With dim 20, cell 20 (column 0) plus 19 gives 39 (column 19), which is no diagonal
            // neighbour.
            if ((col == 0 && ncol == dim - 1) || (col == dim - 1 && ncol == 0)) continue;
            if ((board.grid[c] & flag) != 0 || contains(cells, c) || board.corners[player].contains(c)) continue;
            // The squares of this placement are not on the board yet, so its grid flags cannot
            // rule out cells beside them; they are compared directly.
            if (std::any_of(cells.begin(), cells.end(), [&](Tile t) { return edge_to_edge(t, c, dim); })) continue;
            // A cell diagonal to two of the squares counts once.
            if (!contains(created, c)) created.push_back(c);
        }
    }
    int64_t covered = 0;
    for (Tile s : cells) {
        for (uint64_t q = 0; q < polycorn::kPlayers; ++q) {
            if (q != player && board.corners[q].contains(s)) ++covered;
        }
    }
    // With 3 cells created and one square lying on a corner cell of two opponents, the balance is
    // 3 - 2 = 1; it can be negative.
    return static_cast<int64_t>(created.size()) - covered;
}

std::vector<Tile> greedy_placement(const Game& game, Rng& rng) {
    std::vector<std::vector<Tile>> best;
    int64_t best_balance = std::numeric_limits<int64_t>::min();
    for (const Placement& p : largest_placements(game)) {
        std::vector<Tile> cells = placement_cells(game, p);
        const int64_t balance = corner_balance(game.board, game.current_player, cells);
        if (balance < best_balance) continue;
        // A better balance discards the ties gathered so far; an equal one falls through and joins
        // them.
        if (balance > best_balance) {
            best.clear();
            best_balance = balance;
        }
        best.push_back(std::move(cells));
    }
    return std::move(best[uniform_index(rng, best.size())]);
}

std::vector<Tile> lookahead_placement(const Game& game, Rng& rng) {
    const Player player = game.current_player;
    struct Candidate {
        Placement placement;
        std::vector<Tile> cells;
        int64_t balance;
    };
    std::vector<Candidate> candidates;
    for (const Placement& p : largest_placements(game)) {
        std::vector<Tile> cells = placement_cells(game, p);
        const int64_t balance = corner_balance(game.board, player, cells);
        candidates.push_back({p, std::move(cells), balance});
    }
    // A uniform shuffle (Fisher-Yates), then the stable sort.
    for (uint64_t i = candidates.size(); i > 1; --i) std::swap(candidates[i - 1], candidates[uniform_index(rng, i)]);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.balance > b.balance; });
    // Cutting after the sort keeps the highest balances; the shuffle decides which of the equals
    // at the cut stay.
    if (candidates.size() > kLookaheadCandidates) candidates.resize(kLookaheadCandidates);

    const Candidate* best = nullptr;
    int64_t best_margin = std::numeric_limits<int64_t>::min();
    for (const Candidate& c : candidates) {
        // Each candidate starts from a fresh copy, so no trial leaks into the next or into the
        // game.
        Board after = game.board;
        for (Tile t : c.cells) after.place_tile(player, t);
        // The laid piece must leave the player's stock before moves are counted, or its placements
        // would still add to the prospects.
        after.remove_piece(player, c.placement.piece);
        int64_t margin = 0;
        for (uint64_t q = 0; q < polycorn::kPlayers; ++q) {
            // Opponents who have finished weigh nothing, while the player's own prospects always
            // count.
            if (q != player && game.finished[q]) continue;
            // The board has only filled up since each table was made.
            const std::shared_ptr<const polycorn::MoveTable> previous = q == player        ? game.tile_moves.table()
                                                                        : game.turn_tables ? (*game.turn_tables)[q]
                                                                                           : nullptr;
            const auto moves = polycorn::get_tile_moves(after, Player{q}, previous);
            // Its move table groups every legal placement under one of the
            // corner cells it covers: the groups are its usable corner cells
            // (but for one whose placements all go through others too).
            const auto& table = moves.table();
            const auto corners = static_cast<int64_t>(table != nullptr ? table->groups.size() : 0);
            // For example, 120 placements in 7 groups give 120 + 10 * 7 = 190.
            const int64_t prospects = static_cast<int64_t>(moves.placement_count()) + kCornerWeight * corners;
            margin += q == player ? prospects : -prospects;
        }
        // Strictly greater, so the earliest of equal margins wins. The pointer stays valid because
        // candidates no longer changes.
        if (margin > best_margin) {
            best_margin = margin;
            best = &c;
        }
    }
    return best->cells;
}

}  // namespace self_play
