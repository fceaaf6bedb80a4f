#pragma once
// Matching of a fast call's arguments to a fixed list of required
// positional-or-keyword parameters, with the errors worded as CPython words
// them for a function written in Python.

#include <array>
#include <cstdint>

#include "py_ref.h"

namespace self_play {

inline constexpr size_t kMaxParameters = 6;

struct Signature {
    const char* name;
    size_t count;
    std::array<const char*, kMaxParameters> parameters;
};

// The matched arguments, one owned reference each, in parameter order.
struct Arguments {
    std::array<PyRef, kMaxParameters> values;
    PyObject* operator[](size_t i) const { return values[i].get(); }
    void release() {
        for (PyRef& value : values) value.reset();
    }
};

// False, with a TypeError pending, when the call does not fit the signature.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Arguments& out);

// The 32-bit signed id: an int, or any object with an index method. A
// TypeError of the conversion becomes "argument 'id': ..."; an OverflowError
// stays as it is.
bool convert_id(PyObject* object, int32_t& out);

}  // namespace self_play
