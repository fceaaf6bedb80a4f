// The exchange with the network in the host: requests on a queue, replies from a pipe.

#include "queue_evaluator.h"

#include "error.h"
#include "profile.h"
#include "py_ref.h"
#include "read_config.h"

namespace self_play {

using polycorn::Game;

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
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), middle);
        for (uint64_t j = 0; j < shape[1]; ++j) {
            PyObject* inner = checked(PyList_New(static_cast<Py_ssize_t>(shape[2])));
            PyList_SET_ITEM(middle, static_cast<Py_ssize_t>(j), inner);
            for (uint64_t k = 0; k < shape[2]; ++k) {
                PyObject* flag = *cell++ ? Py_True : Py_False;
                Py_INCREF(flag);
                PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(k), flag);
            }
        }
    }
    return outer.release();
}

// The inference request (id, encoding) of a position.
PyRef request_for(const Game& game, polycorn::Layout layout, int32_t id) {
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
        if (PyFloat_CheckExact(element)) {
            value = PyFloat_AS_DOUBLE(element);
        } else {
            PyRef held = PyRef::borrow(element);
            value = PyFloat_AsDouble(held.get());
            if (value == -1.0 && PyErr_Occurred()) return false;
        }
        out.push_back(narrow_to_float(value));
    }
    return true;
}

}  // namespace

bool QueueEvaluator::evaluate(const Game& position, uint8_t network, Answer& answer) {
    const std::optional<polycorn::Layout> layout = polycorn::layout_numbered(rep_);
    if (!layout) stop("Invalid representation type");
    polycorn::check_index(network, queues_.size());

    PyRef request = request_for(position, *layout, id_);
    PyRef reply;
    {
        SELF_PLAY_TIME(host_ns);
        SELF_PLAY_COUNT(requests);
        PyRef put_result =
            PyRef::steal(PyObject_CallMethodOneArg(queues_[network], interned(put_name, "put"), request.get()));
        if (!put_result) {
            error_ = take_error();
            return false;
        }
        request.reset();
        reply = PyRef::steal(PyObject_CallMethodNoArgs(pipe_, interned(recv_name, "recv")));
        if (!reply) {
            error_ = take_error();
            return false;
        }
    }
    if (!read_floats(reply.get(), 0, answer.policy) || !read_floats(reply.get(), 1, answer.values)) {
        error_ = take_error();
        return false;
    }
    return true;
}

std::string QueueEvaluator::error_text() const { return error_ ? error_->debug() : "<no exception>"; }

}  // namespace self_play
