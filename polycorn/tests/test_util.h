#pragma once
// Small helpers shared by the rules tests: shapes from text, random play.

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "game.h"
#include "pieces.h"

namespace polycorn::test {

// "##./.##" -> rows of booleans.
inline Shape shape_of(std::string_view text) {
    Shape shape(1);
    for (char c : text) {
        if (c == '/')
            shape.emplace_back();
        else
            shape.back().push_back(c == '#');
    }
    return shape;
}

inline std::string text_of(const Shape& shape) {
    std::string out;
    for (size_t r = 0; r < shape.size(); ++r) {
        if (r) out += '/';
        for (bool b : shape[r]) out += b ? '#' : '.';
    }
    return out;
}

// Every legal placement, found by trying every orientation at every anchor.
inline std::set<Placement> all_legal_placements(const Board& board, Player player) {
    std::set<Placement> out;
    const auto pieces = board.get_pieces(player);
    for (uint64_t i = 0; i < pieces.size(); ++i) {
        for (uint64_t v = 0; v < pieces[i].variants.size(); ++v) {
            for (uint64_t anchor = 0; anchor < board.cells(); ++anchor) {
                if (board.is_valid_move(player, pieces[i].variants[v], anchor)) out.insert({i, v, anchor});
            }
        }
    }
    return out;
}

// The same for a large board: a legal placement covers a corner cell, so its
// anchor (the top left of its mask) lies at most four rows above and four
// columns left of one; only those anchors are tried.
inline std::set<Placement> legal_placements_near_corners(const Board& board, Player player) {
    std::set<Placement> out;
    const auto pieces = board.get_pieces(player);
    const auto dim = static_cast<int64_t>(board.dim);
    for (Tile corner : board.corners[player].cells()) {
        const int64_t row = static_cast<int64_t>(corner) / dim, col = static_cast<int64_t>(corner) % dim;
        for (int64_t r = std::max<int64_t>(0, row - 4); r <= row; ++r) {
            for (int64_t c = std::max<int64_t>(0, col - 4); c <= col; ++c) {
                const auto anchor = static_cast<Tile>(r * dim + c);
                for (uint64_t i = 0; i < pieces.size(); ++i) {
                    for (uint64_t v = 0; v < pieces[i].variants.size(); ++v) {
                        if (board.is_valid_move(player, pieces[i].variants[v], anchor)) out.insert({i, v, anchor});
                    }
                }
            }
        }
    }
    return out;
}

// A move cache as a map from each key to the placements through it.
inline std::map<Tile, std::set<Placement>> cache_of(const TileMoves& moves) {
    std::map<Tile, std::set<Placement>> out;
    for (Tile key : moves.keys()) {
        const auto set = moves.placements(key);
        out[key] = {set.begin(), set.end()};
    }
    return out;
}

// The cells covered by a placement.
inline std::vector<uint64_t> covered_cells(const Board& board, Player player, const Placement& p) {
    std::vector<uint64_t> out;
    for (uint64_t o : board.piece(player, p.piece).variants[p.variant].offsets) out.push_back(p.anchor + o);
    return out;
}

// Whether the last tile applied ended a turn: it completed a piece of mover.
inline bool piece_completed(const Game& game, Player mover, uint64_t pieces_before) {
    return game.board.pieces[mover].size() != pieces_before;
}

// Plays uniformly random legal tiles; returns false when the game is over.
inline bool random_step(Game& game, std::mt19937_64& rng) {
    if (game.is_terminal()) return false;
    const auto legal = game.get_legal_tiles();
    std::uniform_int_distribution<size_t> pick(0, legal.size() - 1);
    auto error = game.apply(legal[pick(rng)]);
    if (error) throw std::runtime_error(*error);
    return true;
}

}  // namespace polycorn::test
