// The self-play driver and the two evaluation matches.

#include "simulation.h"

#include "output.h"
#include "py_ref.h"
#include "quote.h"

namespace self_play {

namespace {

// Filled by interned at the first put_result and kept from then on.
PyObject* put_name = nullptr;

using PolicyEntry = std::vector<std::pair<int32_t, float>>;

// Both numbers are owned by a PyRef until the tuple exists; the tuple then takes the references
// over, so nothing leaks if a later creation throws.
PyObject* int_pair(int64_t a, int64_t b) {
    PyRef first = PyRef::steal(checked(PyLong_FromLongLong(a)));
    PyRef second = PyRef::steal(checked(PyLong_FromLongLong(b)));
    PyObject* pair = checked(PyTuple_New(2));
    PyTuple_SET_ITEM(pair, 0, first.release());
    PyTuple_SET_ITEM(pair, 1, second.release());
    return pair;
}

// (id, (history, policies, payoff)).
PyRef training_record(int32_t id, const std::vector<polycorn::HistoryEntry>& history,
                      const std::vector<PolicyEntry>& policies, const std::array<float, polycorn::kPlayers>& payoff) {
    PyRef moves = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(history.size()))));
    for (size_t i = 0; i < history.size(); ++i) {
        PyList_SET_ITEM(moves.get(), static_cast<Py_ssize_t>(i), int_pair(history[i].first, history[i].second));
    }
    PyRef targets = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(policies.size()))));
    for (size_t i = 0; i < policies.size(); ++i) {
        PyObject* entry = checked(PyList_New(static_cast<Py_ssize_t>(policies[i].size())));
        // targets owns the inner list before it is filled, so an exception in the loop below
        // releases both together.
        PyList_SET_ITEM(targets.get(), static_cast<Py_ssize_t>(i), entry);
        for (size_t j = 0; j < policies[i].size(); ++j) {
            PyRef tile = PyRef::steal(checked(PyLong_FromLong(policies[i][j].first)));
            PyRef fraction = PyRef::steal(checked(PyFloat_FromDouble(policies[i][j].second)));
            PyObject* pair = checked(PyTuple_New(2));
            PyTuple_SET_ITEM(pair, 0, tile.release());
            PyTuple_SET_ITEM(pair, 1, fraction.release());
            PyList_SET_ITEM(entry, static_cast<Py_ssize_t>(j), pair);
        }
    }
    PyRef scores = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(payoff.size()))));
    for (size_t i = 0; i < payoff.size(); ++i) {
        PyList_SET_ITEM(scores.get(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(payoff[i])));
    }
    // PyTuple_Pack adds references of its own, unlike PyTuple_SET_ITEM, so the PyRefs here keep
    // theirs and drop them at the end.
    PyRef game = PyRef::steal(checked(PyTuple_Pack(3, moves.get(), targets.get(), scores.get())));
    PyRef number = PyRef::steal(checked(PyLong_FromLong(id)));
    return PyRef::steal(checked(PyTuple_Pack(2, number.get(), game.get())));
}

// put(item) on the result queue; false when it raised an ordinary exception
// (which is dropped).
bool put_result(PyObject* queue, PyObject* item) {
    PyRef result = PyRef::steal(PyObject_CallMethodOneArg(queue, interned(put_name, "put"), item));
    if (result) return true;
    // Clears the error indicator and throws for exceptions such as KeyboardInterrupt; only an
    // ordinary one reaches the return below.
    take_error();
    return false;
}

// Quoting escapes line feeds, so an error text that spans several lines still prints as one.
void print_error_line(const std::string& error) { write_stdout("Error running MCTS: " + quoted(error) + "\n"); }

}  // namespace

// Samples in proportion to the visit counts while move_number is below sample_moves, then switches
// to the most visited tile. training_game counts moves from 1, so a sample_moves of 3 samples the
// first two moves, and 0 or 1 samples none. visit_dist must not be empty, since both ways read its
// front or back.
Tile choose_move(const VisitDist& visit_dist, uint64_t move_number, uint64_t sample_moves, Rng& rng) {
    if (move_number < sample_moves) {
        uint32_t total = 0;
        for (const auto& [tile, count] : visit_dist) total += count;
        const float t = static_cast<float>(total);
        const float r = uniform_float(rng);
        float c = 0.0f;
        for (const auto& [tile, count] : visit_dist) {
            c = c + static_cast<float>(count) / t;
            // With counts 1 and 3 and r = 0.5, c goes 0.25, then 1.0, and the second tile is
            // taken. The strict comparison keeps a leading tile with no visits from being chosen
            // when r is 0.
            if (c > r) return tile;
        }
        // Reached when rounding leaves the final sum at or below r, or when all counts are 0 and
        // the divisions give NaN, which fails every comparison.
        return visit_dist.back().first;
    }
    Tile best_tile = visit_dist.front().first;
    uint32_t best_count = 0;
    for (const auto& [tile, count] : visit_dist) {
        // Among equal counts the last one wins: 5, 7, 7 picks the third tile.
        if (count >= best_count) {
            best_count = count;
            best_tile = tile;
        }
    }
    return best_tile;
}

// Plays one game with every seat driven by the search and puts its record on the result queue.
// Returns 0 once the record is delivered, and 1 when a search fails or the put raises an ordinary
// exception; a failed search discards the unfinished game.
uint8_t Runtime::training_game() {
    Game game = Game::reset(config.dim);
    std::vector<PolicyEntry> policies;
    // Declared outside the loop so that the tree carries over from move to move; run_search
    // evaluates the root itself only when it has no children yet.
    Node root;
    VisitDist visit_dist;
    while (!game.is_terminal()) {
        if (!run_search(game, root)) return 1;

        uint32_t total = 0;
        // Summed over the children rather than read from the root, so the fractions share one
        // base: visits of 10 and 30 become 0.25 and 0.75. Visits kept from earlier searches count
        // too.
        for (const Node& child : root.children) total += child.visit_count;
        // Added before the move is chosen, so policies.size() below is the number of the current
        // move, starting at 1.
        PolicyEntry& entry = policies.emplace_back();
        entry.reserve(root.children.size());
        visit_dist.clear();
        for (const Node& child : root.children) {
            entry.emplace_back(static_cast<int32_t>(child.tile),
                               static_cast<float>(child.visit_count) / static_cast<float>(total));
            visit_dist.emplace_back(child.tile, child.visit_count);
        }
        if (visit_dist.empty()) stop("assertion failed: visit_dist.len() > 0");

        const Tile tile = choose_move(visit_dist, policies.size(), config.sample_moves, thread_rng());
        game.apply(tile);  // the children are legal tiles
        Node* child = root.child(tile);
        if (child == nullptr) stop("Child should have corresponding action");
        write_stdout(game.board.picture());
        // The played child becomes the root; the rest of the old tree is released.
        Node next = std::move(*child);
        // Goes through next because child lives inside root.children: assigning straight from it
        // could destroy the node while it is still being moved from.
        root = std::move(next);
    }
    const auto payoff = game.get_payoff();
    PyRef record = training_record(id, game.history, policies, payoff);
    // A record that did not arrive is no success.
    return put_result(result_queue, record.get()) ? 0 : 1;
}

// Seat 0 plays by search and every other seat plays a uniformly drawn legal tile. On success (id,
// payoff of seat 0) goes on the result queue; when the search fails, the error is printed, nothing
// is queued and 1 is returned.
uint8_t Runtime::test_against_random() {
    Game game = Game::reset(config.dim);
    while (!game.is_terminal()) {
        Tile tile;
        if (game.current_player != 0) {
            const std::vector<Tile> legal = game.get_legal_tiles();
            if (legal.empty()) stop("A player to move has no legal tile");
            tile = legal[uniform_index(thread_rng(), legal.size())];
        } else {
            auto choice = best_action(game);
            if (auto* error = std::get_if<std::string>(&choice)) {
                print_error_line(*error);
                return 1;
            }
            tile = std::get<Tile>(choice);
        }
        game.apply(tile);
    }
    const float p0 = game.get_payoff()[0];
    PyRef number = PyRef::steal(checked(PyLong_FromLong(id)));
    PyRef payoff = PyRef::steal(checked(PyFloat_FromDouble(p0)));
    PyRef result = PyRef::steal(checked(PyTuple_Pack(2, number.get(), payoff.get())));
    return put_result(result_queue, result.get()) ? 0 : 1;
}

// Plays one match with seat 0 on model_queue and all other seats on baseline_queue, and returns
// the payoff of seat 0. Nothing is put on the result queue; the outcome goes back to the caller
// directly.
std::variant<float, std::string> Runtime::test_game(PyObject* model_queue, PyObject* baseline_queue) {
    // The board size is fixed here and does not follow config.dim.
    Game game = Game::reset(20);
    while (!game.is_terminal()) {
        // Chosen again before every search, because the player to move can change after any tile.
        // As a member, it still points to the last queue used when the match ends.
        inference_queue = game.current_player == 0 ? model_queue : baseline_queue;
        auto choice = best_action(game);
        if (auto* error = std::get_if<std::string>(&choice)) {
            print_error_line(*error);
            // The details go only to standard output; the caller gets this fixed text.
            return std::string("Error running MCTS");
        }
        game.apply(std::get<Tile>(choice));
    }
    write_stdout("Finished Game\n");
    write_stdout(game.board.picture());
    return game.get_payoff()[0];
}

}  // namespace self_play
