#include "game.h"

#include "error.h"

namespace polycorn {

Game::Game(Dim dim) : board(dim) {}

Game Game::reset(Dim dim) {
    Game game(dim);
    game.tile_moves = get_tile_moves(game.board, Player{0});
    auto tables = std::make_shared<TurnTables>();
    (*tables)[0] = game.tile_moves.table();
    game.turn_tables = std::move(tables);
    return game;
}

// Inlined into apply: a release build pays no call for the checks it leaves out.
[[gnu::always_inline]] inline std::optional<std::string> Game::lay(Tile tile, std::optional<uint64_t> piece) {
    const Player p = current_player;
    if (piece) check_index(*piece, board.pieces[p].size());
    // Checked before anything changes, so that a rejected tile leaves no trace.
    if (!tile_moves.contains(tile)) {
        return "Invalid move - Player " + std::to_string(p) + ", Tile " + std::to_string(tile);
    }
    board.place_tile(p, tile);
    history.emplace_back(static_cast<int32_t>(p), static_cast<int32_t>(tile));
    tile_moves.narrow(tile);
    if (!piece && !tile_moves.empty()) return std::nullopt;

    // The piece is complete: every placement still possible covers exactly the
    // cells laid this turn, so they all name the same piece.
    if (!piece && tile_moves.alive_empty()) return "valid_moves must be non-empty";
    const uint64_t index = piece ? *piece : tile_moves.any_piece();
    last_piece_sizes[p] = board.piece(p, index).size;
    board.remove_piece(p, index);
    advance_player();
    return std::nullopt;
}

std::optional<std::string> Game::apply(Tile tile, std::optional<uint64_t> piece) {
#ifdef POLYCORN_CHECK_INVARIANTS
    // Laying a tile keeps a consistent board consistent. (A board a test put
    // together by hand may be inconsistent already; lay cannot be blamed.)
    const bool was_consistent = !board.consistency_fault();
    auto error = lay(tile, piece);
    if (was_consistent) board.check_consistency();
    return error;
#else
    return lay(tile, piece);
#endif
}

Player Game::advance_player() {
    for (;;) {
        if (is_terminal()) return current_player;
        current_player = current_player.next();
        if (finished[current_player]) {
            // A finished player never regains a placement: its corner cells
            // change only when it lays a square itself.
            tile_moves = TileMoves();
            continue;
        }
        auto tables = std::make_shared<TurnTables>(*turn_tables);
        auto& table = (*tables)[current_player];
        tile_moves = get_tile_moves(board, current_player, table);
        const bool moves = !tile_moves.empty();
        table = moves ? tile_moves.table() : nullptr;
        turn_tables = std::move(tables);
        if (moves) return current_player;
        finished[current_player] = true;
    }
}

std::vector<Tile> Game::get_legal_tiles() const { return tile_moves.keys(); }

bool Game::is_terminal() const {
    for (bool f : finished) {
        if (!f) return false;
    }
    return true;
}

std::array<float, kPlayers> Game::get_payoff() const {
    const auto scores = board.get_scores(last_piece_sizes);
    int32_t best = scores[0];
    std::array<bool, kPlayers> winner{};
    uint32_t winners = 0;
    for (uint64_t i = 0; i < kPlayers; ++i) {
        if (scores[i] == best) {
            winner[i] = true;
            ++winners;
        } else if (scores[i] > best) {
            winner = {};
            winner[i] = true;
            winners = 1;
            best = scores[i];
        }
    }
    std::array<float, kPlayers> payoff{};
    for (uint64_t i = 0; i < kPlayers; ++i) {
        if (winner[i]) payoff[i] = 1.0f / static_cast<float>(winners);
    }
    return payoff;
}

StateTensor Game::get_game_state(Layout layout) const {
    StateTensor state(layout, kGameStateChannels, board.dim);
    write_game_state(layout, state.data.data());
    return state;
}

void Game::write_game_state(Layout layout, uint8_t* out) const {
    board.write_occupation(current_player, layout, kGameStateChannels, out);
    const uint64_t cells = board.cells();
    const uint64_t channel_step = layout == Layout::PlanesFirst ? cells : 1;
    const uint64_t tile_step = layout == Layout::PlanesFirst ? 1 : kGameStateChannels;
    uint8_t* legal = out + kPlayers * channel_step;
    tile_moves.for_each_key([&](Tile tile) { legal[tile * tile_step] = 1; });
}

}  // namespace polycorn
