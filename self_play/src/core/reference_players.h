#pragma once
// Players that need no network, to measure networks against: uniformly
// random tiles, and two heuristics that choose a whole placement at the start
// of their turn and then lay its squares one tile per action.

#include <cstdint>
#include <vector>

#include "game.h"
#include "random.h"

namespace self_play {

// Who plays a seat of a match.
enum class SeatPlayer : uint8_t {
    Network,    // the seat's network
    Random,     // a uniformly random legal tile for every square
    Greedy,     // greedy_placement
    Lookahead,  // lookahead_placement
};

// A uniformly random legal tile of the player to move: the k-th in ascending
// order, k drawn without bias.
polycorn::Tile random_tile(const polycorn::Game& game, Rng& rng);

// The squares of a legal placement of the player to move, ascending.
std::vector<polycorn::Tile> placement_cells(const polycorn::Game& game, const polycorn::Placement& placement);

// (New own corner cells the placement creates) minus (opponents' corner
// cells it covers). A new corner cell is a cell diagonal to one of its
// squares that is free, not edge to edge with one of the player's squares
// (old or new), and not a corner cell of the player already; an opponent's
// corner cell is counted once for every opponent whose corner cell it is.
int64_t corner_balance(const polycorn::Board& board, polycorn::Player player, const std::vector<polycorn::Tile>& cells);

// Greedy, at the start of its turn (no square of the turn laid yet): among
// the legal placements, those of the largest piece; among them, those of the
// highest corner_balance; among them, one drawn uniformly from the game's
// generator. Returns its squares, ascending, to be laid one tile per action.
std::vector<polycorn::Tile> greedy_placement(const polycorn::Game& game, Rng& rng);

// How many of greedy's candidates the lookahead looks past, and the weight
// of a usable corner cell against one legal placement.
inline constexpr uint64_t kLookaheadCandidates = 30;
inline constexpr int64_t kCornerWeight = 10;

// Lookahead, at the start of its turn: greedy's candidates (placements of the
// largest piece) in random order from the game's generator, sorted by
// corner_balance, highest first (a stable sort, so equals stay in random
// order). For each of the first kLookaheadCandidates it lays the placement on
// a copy of the board and weighs every player's prospects there: its legal
// placements plus kCornerWeight times its usable corner cells (the corner
// cells its move table groups those placements under). It plays the candidate with
// the highest own prospects minus those of the opponents still playing, the
// earliest of equals. Returns its squares, ascending.
std::vector<polycorn::Tile> lookahead_placement(const polycorn::Game& game, Rng& rng);

}  // namespace self_play
