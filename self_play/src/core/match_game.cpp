/*
 * Plays one match tile by tile: advance looks at whose turn it is and either lays a reference
 * player's tile at once or asks for a network answer. A greedy seat hands out one evaluation and
 * plays inside complete; a searching seat alternates advance and complete until the search is
 * done, then plays from the visit counts. Every tile goes through play, which keeps game, history
 * and search tree in step.
 */
#include "match_game.h"

#include "fatal.h"

namespace self_play {

MatchGame::MatchGame(polycorn::Dim dim, const Seats& seats, std::optional<SearchSettings> search,
                     std::optional<Game>* shared_scratch)
    : game_(Game::reset(dim)), seats_(seats) {
    if (search) search_.emplace(*search, shared_scratch);
}

GameStep MatchGame::advance(Rng& rng) {
    // Only the greedy choice forbids advancing while an answer is due; a search may be advanced
    // again and reports Waiting itself.
    if (greedy_waiting_) stop("The match is waiting for an evaluation");
    if (searching_) return search_step(rng);
    if (game_.is_terminal()) return GameStep::Finished;

    const Seat& seat = seats_[game_.current_player];
    switch (seat.player) {
        case SeatPlayer::Network: break;
        case SeatPlayer::Random: play(random_tile(game_, rng)); return GameStep::TilePlayed;
        case SeatPlayer::Greedy:
        case SeatPlayer::Lookahead: play(planned_tile(seat.player, rng)); return GameStep::TilePlayed;
    }
    network_ = seat.network;
    if (!search_) {
        legal_.clear();
        game_.tile_moves.for_each_key([&](polycorn::Tile t) { legal_.push_back(t); });
        greedy_waiting_ = true;
        return GameStep::Evaluate;
    }
    // Another network's statistics are no use to this one.
    if (tree_network_ != network_) {
        // The tree's root already matches game_, so clearing loses only statistics, not the
        // position.
        tree_.clear();
        tree_network_ = network_;
    }
    search_->begin(game_, tree_);
    searching_ = true;
    return search_step(rng);
}

GameStep MatchGame::search_step(Rng& rng) {
    switch (search_->advance(rng)) {
        case SearchStep::Evaluate: return GameStep::Evaluate;
        case SearchStep::Busy: return GameStep::Busy;
        case SearchStep::Waiting: return GameStep::Waiting;
        case SearchStep::Done: break;
    }
    searching_ = false;
    // The visits are read before play, which replaces the root with the chosen child.
    visit_distribution(tree_, visit_dist_);
    play(choose_move(visit_dist_, 0, 0, rng));  // the most visited; nothing is sampled
    return GameStep::TilePlayed;
}

const Game& MatchGame::position() const {
    if (searching_) return search_->position();
    if (greedy_waiting_) return game_;
    stop("The match is not waiting for an evaluation");
}

std::span<const polycorn::Tile> MatchGame::pending_legal() const {
    if (searching_) return search_->pending_legal();
    if (greedy_waiting_) return legal_;
    stop("The match is not waiting for an evaluation");
}

bool MatchGame::complete(Logits answer, Rng& rng) {
    if (searching_) {
        search_->complete(answer, rng);
        return true;
    }
    if (!greedy_waiting_) stop("The match is not waiting for an evaluation");
    greedy_waiting_ = false;
    greedy_.clear();
    reader_.expand(greedy_, Tree::kRoot, game_.current_player, legal_, answer, rng);
    polycorn::Tile best_tile = 0;
    float best_prior = 0.0f;
    bool found = false;
    // The strict comparison from 0 keeps the first of equal priors and passes over a NaN: 0.2,
    // 0.5, 0.5 gives the second child.
    for (const Node& child : greedy_.children(greedy_.root())) {
        if (child.prior > best_prior) {
            best_tile = child.tile;
            best_prior = child.prior;
            found = true;
        }
    }
    // No tile has been applied at this point, so the game still stands at the evaluated position.
    if (!found) return false;
    play(best_tile);
    return true;
}

polycorn::Tile MatchGame::planned_tile(SeatPlayer player, Rng& rng) {
    // A placement is laid to its end, which ends the turn, so a used-up plan
    // means the start of a turn.
    if (planned_ == plan_.size()) {
        plan_ = player == SeatPlayer::Greedy ? greedy_placement(game_, rng) : lookahead_placement(game_, rng);
        planned_ = 0;
    }
    const polycorn::Tile tile = plan_[planned_++];
    if (!game_.tile_moves.contains(tile)) stop("A reference player's placement should stay legal");
    return tile;
}

void MatchGame::play(polycorn::Tile tile) {
    game_.apply(tile);  // a legal tile: a child, or a key of the move cache
    keep_history_aside(game_, history_);
    if (!search_) return;
    // The tree follows every tile, the random players' ones included.
    const std::optional<uint32_t> child = tree_.child(tree_.root(), tile);
    if (!child) {
        tree_.clear();
        // No uint8_t network equals -1, so the next search starts from an empty tree whichever
        // network moves.
        tree_network_ = -1;
        return;
    }
    tree_.keep_subtree(*child);
}

GameRecord MatchGame::take_record() {
    GameRecord record;
    record.payoff = game_.get_payoff();
    // Moves the history out, so the record is to be taken once, after the last tile.
    record.history = std::move(history_);
    return record;
}

}  // namespace self_play
