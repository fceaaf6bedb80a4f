// Speed of the rules library's hot paths on a 20 x 20 board, single-threaded.
// Prints the same lines every run so that two builds can be compared.
//
//   build/release/polycorn/polycorn_bench [games]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "game.h"

using namespace polycorn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDim = 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Needs at least one legal tile: on an empty list size() - 1 would wrap round. Callers therefore
// step only while the game is not terminal, since a game that goes on leaves its current player
// with a move.
void random_step(Game& game, std::mt19937_64& rng) {
    const auto legal = game.get_legal_tiles();
    game.apply(legal[std::uniform_int_distribution<size_t>(0, legal.size() - 1)(rng)]);
}

// Keeps the optimiser from dropping work whose result is unused.
volatile uint64_t sink;

}  // namespace

int main(int argc, char** argv) {
    const int games = argc > 1 ? std::atoi(argv[1]) : 2000;
    // A fixed seed makes the run repeatable. The sampled games further down draw from the same
    // generator after the timed ones, so two builds see the same positions only when given the
    // same games argument.
    std::mt19937_64 rng(12345);

    // Full random games, and the positions they pass through.
    std::vector<Game> turn_starts;  // one position per turn, for get_tile_moves
    // Per turn start: the table of the mover's turn start before, where a game derives this one from.
    std::vector<std::shared_ptr<const MoveTable>> earlier;
    std::vector<Game> positions;  // every 7th tile, for copies, apply and the encoding
    uint64_t tiles = 0, turns = 0;
    auto start = Clock::now();
    for (int g = 0; g < games; ++g) {
        Game game = Game::reset(kDim);
        while (!game.is_terminal()) {
            const uint64_t mover = game.current_player;
            // The player and the piece count are read before the step, because the tile that
            // completes a piece also moves current_player on. A shorter list afterwards means that
            // the turn ended.
            const auto pieces = game.board.pieces[mover].size();
            random_step(game, rng);
            ++tiles;
            if (game.board.pieces[mover].size() != pieces) ++turns;
        }
        sink = sink + game.history.size();
    }
    // The time covers the resets and the random choice of tiles as well as apply.
    const double game_seconds = seconds_since(start);

    // Untimed: 40 further games collect the inputs of the loops below, whatever the games argument
    // is.
    for (int g = 0; g < 40; ++g) {
        Game game = Game::reset(kDim);
        turn_starts.push_back(game);
        earlier.push_back(nullptr);
        uint64_t step = 0;
        while (!game.is_terminal()) {
            const uint64_t mover = game.current_player;
            const auto pieces = game.board.pieces[mover].size();
            // Holding this pointer keeps the tables from before the step: advance_player puts a
            // new set in the game and leaves the old one unchanged.
            const auto tables = game.turn_tables;
            // Takes steps 0, 7, 14 and so on, so the opening position of each game is included.
            if (step++ % 7 == 0) positions.push_back(game);
            random_step(game, rng);
            // The step that ends the game is left out, as no player has a turn to start there.
            if (game.board.pieces[mover].size() != pieces && !game.is_terminal()) {
                turn_starts.push_back(game);
                // This is the entry that advance_player passed to get_tile_moves for the new
                // mover. Players skipped on the way changed only their own entries. It is null on
                // a player's first turn.
                earlier.push_back((*tables)[game.current_player]);
            }
        }
    }

    // Counted once outside the timed loops, so that listing the placements does not add to the
    // mean.
    uint64_t placements = 0, keys = 0;
    for (const Game& g : turn_starts) {
        const TileMoves moves = get_tile_moves(g.board, g.current_player);
        placements += moves.all_placements().size();
        keys += moves.size();
    }

    constexpr int kRepeat = 50;
    start = Clock::now();
    for (int r = 0; r < kRepeat; ++r) {
        for (const Game& g : turn_starts) sink = sink + get_tile_moves(g.board, g.current_player).size();
    }
    // Seconds to microseconds, divided by the number of calls: 0.5 s over 50 rounds of 2000 turn
    // starts gives 5 us.
    const double movegen_us = seconds_since(start) * 1e6 / (kRepeat * turn_starts.size());

    start = Clock::now();
    for (int r = 0; r < kRepeat; ++r) {
        for (size_t i = 0; i < turn_starts.size(); ++i) {
            const Game& g = turn_starts[i];
            sink = sink + get_tile_moves(g.board, g.current_player, earlier[i]).size();
        }
    }
    const double derived_us = seconds_since(start) * 1e6 / (kRepeat * turn_starts.size());

    start = Clock::now();
    for (int r = 0; r < kRepeat; ++r) {
        for (const Game& g : positions) {
            Game copy = g;
            sink = sink + copy.history.size();
        }
    }
    const double copy_us = seconds_since(start) * 1e6 / (kRepeat * positions.size());

    start = Clock::now();
    for (int r = 0; r < kRepeat; ++r) {
        for (const Game& g : positions) {
            Game copy = g;
            const auto legal = copy.get_legal_tiles();
            // Varies the tile between rounds: with 3 legal tiles, rounds 0 to 3 lay entries 0, 1,
            // 2 and 0. The list is never empty, because positions were taken before a step of an
            // unfinished game.
            copy.apply(legal[r % legal.size()]);
            sink = sink + copy.history.size();
        }
    }
    const double copy_apply_us = seconds_since(start) * 1e6 / (kRepeat * positions.size());

    start = Clock::now();
    for (int r = 0; r < kRepeat; ++r) {
        // Even rounds write planes first and odd rounds cells first, so the mean weighs both
        // layouts equally, 25 rounds each.
        for (const Game& g : positions)
            sink = sink + g.get_game_state(r % 2 == 1 ? Layout::CellsFirst : Layout::PlanesFirst).data.size();
    }
    const double state_us = seconds_since(start) * 1e6 / (kRepeat * positions.size());

    std::printf("rules benchmark: %d random games on a %llu x %llu board, one core\n", games,
                static_cast<unsigned long long>(kDim), static_cast<unsigned long long>(kDim));
    std::printf("%-34s %10.1f   (%.1f tiles, %.1f turns per game)\n", "random games per second", games / game_seconds,
                double(tiles) / games, double(turns) / games);
    std::printf("%-34s %10.3f us (%zu turn starts, %.1f placements over %.1f tiles)\n", "get_tile_moves mean",
                movegen_us, turn_starts.size(), double(placements) / turn_starts.size(),
                double(keys) / turn_starts.size());
    std::printf("%-34s %10.3f us (from the mover's turn start before, as a game does)\n", "turn start mean",
                derived_us);
    std::printf("%-34s %10.3f us (%zu positions)\n", "game copy mean", copy_us, positions.size());
    std::printf("%-34s %10.3f us\n", "copy + legal tiles + apply mean", copy_apply_us);
    std::printf("%-34s %10.3f us\n", "get_game_state mean", state_us);
    return 0;
}
