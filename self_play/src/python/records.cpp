/*
 * Converts a finished game's record into new Python lists, returned as owned references. Each list
 * is created at full length and its slots are then filled with references it takes over. If
 * checked throws midway, the owning PyRef frees the partly filled list, whose remaining null slots
 * Python tolerates on release.
 */
#include "records.h"

#include "py_error.h"

namespace self_play {

namespace {

// (a, b) from two new references, each created only once the one before it exists.
template <class First, class Second>
PyObject* pair(First make_first, Second make_second) {
    // Taking callables rather than finished objects means a is already owned when the second is
    // made, so a failure there does not leak the first.
    PyRef a = PyRef::steal(checked(make_first()));
    PyRef b = PyRef::steal(checked(make_second()));
    PyObject* tuple = checked(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple, 0, a.release());
    PyTuple_SET_ITEM(tuple, 1, b.release());
    return tuple;
}

}  // namespace

PyRef history_list(const GameRecord& record) {
    const auto& history = record.history;
    PyRef moves = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(history.size()))));
    for (size_t i = 0; i < history.size(); ++i) {
        PyList_SET_ITEM(moves.get(), static_cast<Py_ssize_t>(i),
                        pair([&] { return PyLong_FromLong(history[i].first); },
                             [&] { return PyLong_FromLong(history[i].second); }));
    }
    return moves;
}

PyRef policy_lists(const GameRecord& record) {
    const auto& policies = record.policies;
    PyRef targets = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(policies.size()))));
    for (size_t i = 0; i < policies.size(); ++i) {
        PyObject* entry = checked(PyList_New(static_cast<Py_ssize_t>(policies[i].size())));
        // The inner list goes into targets while still empty, so targets owns it during the
        // filling; entry is only borrowed from here on.
        PyList_SET_ITEM(targets.get(), static_cast<Py_ssize_t>(i), entry);
        for (size_t j = 0; j < policies[i].size(); ++j) {
            // The fraction widens from float to double without rounding, so a stored 0.1f shows up
            // in Python as 0.10000000149011612.
            PyList_SET_ITEM(entry, static_cast<Py_ssize_t>(j),
                            pair([&] { return PyLong_FromLong(policies[i][j].first); },
                                 [&] { return PyFloat_FromDouble(policies[i][j].second); }));
        }
    }
    return targets;
}

PyRef payoff_list(const GameRecord& record) {
    PyRef scores = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(record.payoff.size()))));
    for (size_t i = 0; i < record.payoff.size(); ++i) {
        PyList_SET_ITEM(scores.get(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(record.payoff[i])));
    }
    return scores;
}

}  // namespace self_play
