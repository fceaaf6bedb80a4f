// The exchange with the network in the host: requests, replies, priors and values.

#include <cmath>
#include <limits>

#include "error.h"
#include "profile.h"
#include "py_ref.h"
#include "simulation.h"

namespace self_play {

// Shifting by the maximum makes the largest exponent 0, so exp cannot overflow: logits 1000 and
// 1000 give 0.5 each instead of infinity over infinity. An empty vector comes back empty.
std::vector<float> softmax(std::vector<float> logits) {
    float max = -std::numeric_limits<float>::infinity();
    for (float x : logits) {
        // A NaN never becomes the maximum, but it still reaches the sum and so turns every output
        // into NaN. The same happens when all logits are minus infinity, since max then keeps its
        // start value and the difference is NaN.
        if (x > max) max = x;
    }
    float sum = 0.0f;
    for (float& x : logits) {
        x = std::exp(x - max);
        sum += x;
    }
    for (float& x : logits) x = x / sum;
    return logits;
}

// Normalises over the legal tiles alone, so the probabilities of legal moves sum to 1 however much
// weight the network put elsewhere. Logits 1, 5, 1 with tiles 0 and 2 legal give 0.5, 0, 0.5. The
// exact 0 of the other tiles matters: Node::expand creates no child for it.
std::vector<float> masked_softmax(std::span<const float> logits, std::span<const Tile> legal) {
    std::vector<float> gathered;
    gathered.reserve(legal.size());
    for (Tile tile : legal) {
        // The length of logits comes from the reply, not from the board, so each tile is checked
        // before it is used as an index.
        polycorn::check_index(tile, logits.size());
        gathered.push_back(logits[tile]);
    }
    const std::vector<float> q = softmax(std::move(gathered));
    std::vector<float> priors(logits.size(), 0.0f);
    // q follows the order of legal, so entry k goes back to tile legal[k].
    for (size_t k = 0; k < legal.size(); ++k) priors[legal[k]] = q[k];
    return priors;
}

namespace {

PyObject* put_name = nullptr;
PyObject* recv_name = nullptr;

// The encoding as nested lists of bools, outermost index first.
PyObject* state_lists(const polycorn::StateTensor& state) {
    const auto shape = state.shape();
    const uint8_t* cell = state.data.data();
    PyRef outer = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(shape[0]))));
    for (uint64_t i = 0; i < shape[0]; ++i) {
        PyObject* middle = checked(PyList_New(static_cast<Py_ssize_t>(shape[1])));
        // SET_ITEM takes over the reference, so from here on outer owns the middle list and frees
        // it along with itself.
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), middle);
        for (uint64_t j = 0; j < shape[1]; ++j) {
            PyObject* inner = checked(PyList_New(static_cast<Py_ssize_t>(shape[2])));
            PyList_SET_ITEM(middle, static_cast<Py_ssize_t>(j), inner);
            for (uint64_t k = 0; k < shape[2]; ++k) {
                // The cells are read in storage order, the last index running fastest, so one
                // moving pointer serves all three loops.
                PyObject* flag = *cell++ ? Py_True : Py_False;
                // The list takes over one reference per entry, and the shared True and False
                // objects need one added for each.
                Py_INCREF(flag);
                PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(k), flag);
            }
        }
    }
    return outer.release();
}

// The inference request (id, encoding) of a position.
PyRef request_for(const Game& game, polycorn::Layout layout, int32_t id) {
    // Optional so that the tensor can be built inside the timed block and still be there for the
    // list building, which is timed separately.
    std::optional<polycorn::StateTensor> state;
    {
        SELF_PLAY_TIME(encode_ns);
        state.emplace(game.get_game_state(layout));
    }
    SELF_PLAY_TIME(build_ns);
    PyRef encoding = PyRef::steal(state_lists(*state));
    PyRef number = PyRef::steal(checked(PyLong_FromLong(id)));
    PyRef request = PyRef::steal(checked(PyTuple_New(2)));
    PyTuple_SET_ITEM(request.get(), 0, number.release());
    PyTuple_SET_ITEM(request.get(), 1, encoding.release());
    return request;
}

// Converts item `index` of the reply to floats. False, with the Python error
// pending, when the item is missing, is a str or not a sequence, or holds an
// element without a float conversion.
bool read_floats(PyObject* reply, long index, std::vector<float>& out) {
    PyRef key = PyRef::steal(checked(PyLong_FromLong(index)));
    PyRef item = PyRef::steal(PyObject_GetItem(reply, key.get()));
    if (!item) return false;
    // A str passes the sequence test too, so it is turned away by name before its characters are
    // tried as numbers.
    if (PyUnicode_Check(item.get()) || !PySequence_Check(item.get())) {
        PyErr_Format(PyExc_TypeError, "item %ld of the inference reply must be a sequence of numbers, not '%s'", index,
                     Py_TYPE(item.get())->tp_name);
        return false;
    }
    PyRef fast = PyRef::steal(PySequence_Fast(item.get(), "the inference reply's items must be sequences"));
    if (!fast) return false;
    out.clear();
    out.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.get())));
    // The size is read again on every step: a conversion hook may change the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        PyObject* element = PySequence_Fast_GET_ITEM(fast.get(), i);
        double value;
        // An exact float is read without running Python code, so the borrowed pointer is enough
        // here.
        if (PyFloat_CheckExact(element)) {
            value = PyFloat_AS_DOUBLE(element);
        } else {
            // The conversion may run Python code that drops the element from its list; the extra
            // reference keeps it alive until the call returns.
            PyRef held = PyRef::borrow(element);
            value = PyFloat_AsDouble(held.get());
            // -1.0 is both an ordinary value and the error signal, and only a pending error tells
            // them apart.
            if (value == -1.0 && PyErr_Occurred()) return false;
        }
        out.push_back(narrow_to_float(value));
    }
    return true;
}

}  // namespace

// A finished game returns its payoff without a request and leaves the node unexpanded. Otherwise
// one request is put on the queue, recv supplies its reply, and the node is expanded. The returned
// values are indexed by player number, not by distance from the player to move.
std::variant<ValueVector, PyError> Runtime::evaluate(const Game& game, Node& node) {
    if (game.is_terminal()) {
        const auto payoff = game.get_payoff();
        return ValueVector(payoff.begin(), payoff.end());
    }
    const std::optional<polycorn::Layout> layout = polycorn::layout_numbered(config.rep);
    if (!layout) stop("Invalid representation type");

    PyRef request = request_for(game, *layout, id);
    PyRef reply;
    {
        SELF_PLAY_TIME(host_ns);
        SELF_PLAY_COUNT(requests);
        PyRef put_result =
            PyRef::steal(PyObject_CallMethodOneArg(inference_queue, interned(put_name, "put"), request.get()));
        if (!put_result) return take_error();
        // Gives up this side's reference to the nested lists before the wait in recv, so that it
        // does not keep them alive meanwhile.
        request.reset();
        reply = PyRef::steal(PyObject_CallMethodNoArgs(pipe, interned(recv_name, "recv")));
        if (!reply) return take_error();
    }

    std::vector<float> policy;
    std::vector<float> raw_values;
    if (!read_floats(reply.get(), 0, policy)) return take_error();
    if (!read_floats(reply.get(), 1, raw_values)) return take_error();
    reply.reset();

    const Player p = game.current_player;
    const std::vector<Tile> legal = game.get_legal_tiles();
    const std::vector<float> priors = masked_softmax(policy, legal);

    const std::vector<float> relative = softmax(std::move(raw_values));
    if (p >= relative.size()) {
        stop("The value output has " + std::to_string(relative.size()) + " entries, too few for player " +
             std::to_string(p) + " to move");
    }
    // Entry k is the estimate for player (p + k) mod n.
    ValueVector values(relative.size());
    // The network counts from the player to move, and this turns its entries back to player
    // numbers. With p = 1 and four entries, relative[0] goes to values[1] and relative[3] to
    // values[0].
    for (size_t k = 0; k < relative.size(); ++k) values[(k + p) % relative.size()] = relative[k];

    // Expansion comes last, after every error return, so a failed exchange leaves the node as it
    // was.
    node.expand(p, priors, thread_rng());
    return values;
}

// Plays from a single evaluation without any search, using a root that is thrown away. Equal
// priors go to the child met first, and the shuffle in Node::expand makes that a random one. A
// finished game has no children and yields tile 0.
std::variant<Tile, std::string> Runtime::best_action(const Game& game) {
    Node node;
    auto result = evaluate(game, node);
    if (auto* error = std::get_if<PyError>(&result)) return "Error evaluating root node: " + error->debug();
    Tile best_tile = 0;
    float best_prior = 0.0f;
    bool found = false;
    for (const Node& child : node.children) {
        if (child.prior > best_prior) {
            best_tile = child.tile;
            best_prior = child.prior;
            found = true;
        }
    }
    // Tile 0 need not be legal: a position that is not over and in which no
    // tile got a prior above 0 cannot be played from this evaluation.
    if (!found && !game.is_terminal()) return std::string("No legal tile received a prior above 0");
    return best_tile;
}

}  // namespace self_play
