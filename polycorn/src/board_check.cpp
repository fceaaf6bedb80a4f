// The board's consistency check: everything the board keeps up to date square
// by square, recomputed from the cell owners alone and compared.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "board.h"
#include "error.h"

namespace polycorn {
namespace {

std::string hex(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "0x";
    for (int shift = 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
    return out;
}

std::string cell_name(Tile cell) { return "cell " + std::to_string(cell); }

std::string player_name(uint64_t player) { return "player " + std::to_string(player); }

}  // namespace

std::optional<std::string> Board::consistency_fault() const {
    if (grid.size() != cells()) return "the grid holds " + std::to_string(grid.size()) + " cells, not dim * dim";
    const std::array<int32_t, kPlayers> steps{static_cast<int32_t>(dim + 1), -static_cast<int32_t>(dim + 1),
                                              1 - static_cast<int32_t>(dim), static_cast<int32_t>(dim) - 1};
    if (diagonals != steps) return std::string("the diagonal steps do not match the side");

    // A cell byte is free (owner 0, with blocked flags) or a square: its
    // owner's number plus one, with every flag set.
    std::array<uint64_t, kPlayers> laid{};
    for (Tile t = 0; t < cells(); ++t) {
        const uint8_t owner = grid[t] & kOwnerBits;
        if (owner == 0) continue;
        if (owner > kPlayers || grid[t] != kOccupiedFlags + owner) {
            return cell_name(t) + " holds byte " + hex(grid[t]) + ", neither a free cell nor a player's square";
        }
        ++laid[owner - 1];
    }

    // The remaining pieces are distinct kinds in catalogue order; together
    // with the pieces placed they account for every square laid, short of at
    // most one piece in progress, which is one of the remaining pieces.
    uint64_t in_progress_player = kPlayers;
    for (uint64_t p = 0; p < kPlayers; ++p) {
        const PieceList& list = pieces[p];
        if (list.count > kPieceKinds) return player_name(p) + " has " + std::to_string(list.count) + " pieces";
        int32_t remaining = 0;
        int32_t largest = 0;
        for (uint64_t i = 0; i < list.size(); ++i) {
            if (list[i] >= kPieceKinds || (i > 0 && list[i] <= list[i - 1])) {
                return player_name(p) + "'s remaining pieces are not distinct kinds in catalogue order (entry " +
                       std::to_string(i) + " is kind " + std::to_string(list[i]) + ")";
            }
            const int32_t size = catalogue_->pieces[list[i]].size;
            remaining += size;
            if (size > largest) largest = size;
        }
        const int32_t placed = kTotalSquares - remaining;
        const int64_t in_progress = static_cast<int64_t>(laid[p]) - placed;
        if (in_progress < 0 || (in_progress > 0 && in_progress >= largest)) {
            return player_name(p) + " has laid " + std::to_string(laid[p]) +
                   " squares, but the pieces it placed hold " + std::to_string(placed) +
                   " and no remaining piece makes up the difference";
        }
        if (in_progress > 0) {
            if (in_progress_player != kPlayers) {
                return player_name(in_progress_player) + " and " + player_name(p) + " both have a piece in progress";
            }
            in_progress_player = p;
        }
    }

    // A free cell carries the blocked flag of every player with a square on
    // one of its sides; it is a corner cell of a player it is not blocked for
    // when it touches one of that player's squares diagonally, or is that
    // player's start cell.
    auto owner_at = [&](Tile t, int64_t dr, int64_t dc) -> uint8_t {
        const int64_t r = static_cast<int64_t>(t / dim) + dr, c = static_cast<int64_t>(t % dim) + dc;
        const auto side = static_cast<int64_t>(dim);
        if (r < 0 || r >= side || c < 0 || c >= side) return 0;
        return grid[static_cast<Tile>(r * side + c)] & kOwnerBits;
    };
    std::array<Tile, kPlayers> starts{};
    std::array<uint64_t, kPlayers> corner_count{};
    for (uint64_t p = 0; p < kPlayers; ++p) {
        if (corners[p].words().size() != bits::words_for(cells())) {
            return player_name(p) + "'s corner set is not sized for the board";
        }
        starts[p] = start_cell(Player{p}, dim);
    }
    for (Tile t = 0; t < cells(); ++t) {
        const bool free = (grid[t] & kOwnerBits) == 0;
        uint8_t flags = kOccupiedFlags;
        std::array<bool, kPlayers> touches{};
        if (free) {
            flags = 0;
            for (const auto& [dr, dc] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
                if (const uint8_t o = owner_at(t, dr, dc)) flags |= blocked_flag(Player{o - 1u});
            }
            for (const auto& [dr, dc] : {std::pair{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}) {
                if (const uint8_t o = owner_at(t, dr, dc)) touches[o - 1] = true;
            }
            if ((grid[t] & kOccupiedFlags) != flags) {
                return cell_name(t) + " carries blocked flags " + hex(grid[t] & kOccupiedFlags) +
                       ", but the squares beside it give " + hex(flags);
            }
        }
        for (uint64_t p = 0; p < kPlayers; ++p) {
            const bool corner = free && !(flags & blocked_flag(Player{p})) && (touches[p] || t == starts[p]);
            if (corners[p].contains(t) != corner) {
                return cell_name(t) + (corner ? " is missing from " : " is wrongly among ") + player_name(p) +
                       "'s corner cells";
            }
            corner_count[p] += corner;
        }
    }
    for (uint64_t p = 0; p < kPlayers; ++p) {
        if (corners[p].size() != corner_count[p]) return player_name(p) + "'s corner cells reach beyond the board";
    }
    return std::nullopt;
}

void Board::check_consistency() const {
    if (auto fault = consistency_fault()) fatal("Inconsistent board: " + *fault);
}

}  // namespace polycorn
