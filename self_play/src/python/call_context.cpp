// The self-play driver and the two evaluation matches.

#include "call_context.h"

#include "match_game.h"
#include "output.h"
#include "py_error.h"
#include "queue_evaluator.h"
#include "quote.h"
#include "random.h"
#include "records.h"
#include "self_play_game.h"

namespace self_play {

namespace {

PyObject* put_name = nullptr;

// (id, (history, policies, payoff)).
PyRef training_record(int32_t id, const GameRecord& game) {
    PyRef moves = history_list(game);
    PyRef targets = policy_lists(game);
    PyRef scores = payoff_list(game);
    PyRef body = PyRef::steal(checked(PyTuple_Pack(3, moves.get(), targets.get(), scores.get())));
    PyRef number = PyRef::steal(checked(PyLong_FromLong(id)));
    return PyRef::steal(checked(PyTuple_Pack(2, number.get(), body.get())));
}

// put(item) on the result queue; false when it raised an ordinary exception
// (which is dropped).
bool put_result(PyObject* queue, PyObject* item) {
    PyRef result = PyRef::steal(PyObject_CallMethodOneArg(queue, interned(put_name, "put"), item));
    if (result) return true;
    take_error();
    return false;
}

void print_error_line(const std::string& error) { write_stdout("Error running MCTS: " + quoted(error) + "\n"); }

}  // namespace

uint8_t Runtime::training_game() {
    QueueEvaluator evaluator({inference_queue, inference_queue}, pipe, config.rep, id);
    Rng& rng = thread_rng();
    SelfPlayGame game(config);
    Answer answer;
    for (;;) {
        // A step may make no Python call (simulations that end on finished
        // positions, a host made of builtins), so the game looks for signals itself.
        interrupts.poll();
        switch (game.advance(rng)) {
            case GameStep::Evaluate:
                if (!evaluator.evaluate(game.position(), 0, answer)) return 1;
                game.complete(answer.logits(), rng);
                break;
            case GameStep::Busy:
            case GameStep::Waiting: break;  // one leaf at a time: never waits for more
            case GameStep::TilePlayed: write_stdout(game.game().board.picture()); break;
            case GameStep::Finished: {
                PyRef record = training_record(id, game.take_record());
                // A record that did not arrive is no success.
                return put_result(result_queue, record.get()) ? 0 : 1;
            }
        }
    }
}

namespace {

// Plays the match to its end, the networks asked through evaluator; false,
// after the error line, when a network's tile could not be had.
bool play_match(MatchGame& match, QueueEvaluator& evaluator, InterruptCheck& interrupts) {
    Rng& rng = thread_rng();
    Answer answer;
    for (;;) {
        interrupts.poll();
        switch (match.advance(rng)) {
            case GameStep::Evaluate:
                if (!evaluator.evaluate(match.position(), match.network(), answer)) {
                    print_error_line("Error evaluating root node: " + evaluator.error_text());
                    return false;
                }
                // Tile 0 need not be legal: a position that is not over and in
                // which no tile got a prior above 0 cannot be played from this evaluation.
                if (!match.complete(answer.logits(), rng)) {
                    print_error_line("No legal tile received a prior above 0");
                    return false;
                }
                break;
            case GameStep::Busy:
            case GameStep::Waiting:  // one leaf at a time: never waits for more
            case GameStep::TilePlayed: break;
            case GameStep::Finished: return true;
        }
    }
}

}  // namespace

uint8_t Runtime::test_against_random() {
    QueueEvaluator evaluator({inference_queue, inference_queue}, pipe, config.rep, id);
    Seats seats;
    for (uint64_t p = 1; p < polycorn::kPlayers; ++p) seats[p].player = SeatPlayer::Random;
    MatchGame match(config.dim, seats, std::nullopt);
    if (!play_match(match, evaluator, interrupts)) return 1;
    const float p0 = match.game().get_payoff()[0];
    PyRef number = PyRef::steal(checked(PyLong_FromLong(id)));
    PyRef payoff = PyRef::steal(checked(PyFloat_FromDouble(p0)));
    PyRef result = PyRef::steal(checked(PyTuple_Pack(2, number.get(), payoff.get())));
    return put_result(result_queue, result.get()) ? 0 : 1;
}

std::variant<float, std::string> Runtime::test_game(PyObject* model_queue, PyObject* baseline_queue) {
    // Network 0, the candidate, plays player 0; network 1, the baseline, the others.
    QueueEvaluator evaluator({model_queue, baseline_queue}, pipe, config.rep, id);
    Seats seats;
    for (uint64_t p = 1; p < polycorn::kPlayers; ++p) seats[p].network = 1;
    MatchGame match(kMatchDim, seats, std::nullopt);
    if (!play_match(match, evaluator, interrupts)) return std::string("Error running MCTS");
    write_stdout("Finished Game\n");
    write_stdout(match.game().board.picture());
    return match.game().get_payoff()[0];
}

}  // namespace self_play
