/*
 * Binds the arguments of a fast call to named parameters and converts an id to 32 bits, with
 * failure reported as false and a Python error pending. Binding works on borrowed pointers in a
 * local array: positional values fill it from the front and keywords fill the gaps. Owned
 * references are stored in the output only after every check has passed, so a failed match leaves
 * it untouched.
 */
#include "arguments.h"

#include <climits>
#include <string>

#include "py_error.h"

namespace self_play {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing names.
std::string name_list(const std::array<const char*, kMaxParameters>& names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (count == 2) {
                out += " and ";
            } else if (i + 1 == count) {
                out += ", and ";
            } else {
                out += ", ";
            }
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Arguments& out) {
    const size_t n = signature.count;
    std::array<PyObject*, kMaxParameters> bound{};
    // Surplus positional arguments are only cut off here and reported after the keywords, so a bad
    // keyword is the error that shows when both are wrong.
    const size_t positional = static_cast<size_t>(nargs) < n ? static_cast<size_t>(nargs) : n;
    for (size_t i = 0; i < positional; ++i) bound[i] = args[i];

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.name);
            return false;
        }
        size_t j = 0;
        while (j < n && PyUnicode_CompareWithASCIIString(keyword, signature.parameters[j]) != 0) ++j;
        if (j == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", signature.name, keyword);
            return false;
        }
        if (bound[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", signature.name, keyword);
            return false;
        }
        // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
        // value is args[2].
        bound[j] = args[nargs + k];
    }

    if (static_cast<size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", signature.name, n,
                     n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }

    std::array<const char*, kMaxParameters> missing{};
    size_t missing_count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (bound[i] == nullptr) missing[missing_count++] = signature.parameters[i];
    }
    if (missing_count > 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", signature.name,
                     missing_count, missing_count == 1 ? "" : "s", name_list(missing, missing_count).c_str());
        return false;
    }

    for (size_t i = 0; i < n; ++i) out.values[i] = PyRef::borrow(bound[i]);
    return true;
}

bool convert_id(PyObject* object, int32_t& out) {
    // Floats have no index method, so 1.0 is refused rather than truncated.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    long value = 0;
    int overflow = 0;
    if (index) {
        value = PyLong_AsLongAndOverflow(index.get(), &overflow);
        // -1 is also a valid id, so only a pending error marks failure. Dropping index sends it
        // down the same path as a failed PyNumber_Index.
        if (value == -1 && PyErr_Occurred()) index.reset();
    }
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        // Takes the pending error away first, because PyObject_Str must not run with one set.
        PyError error = PyError::fetch();
        PyRef text = PyRef::steal(PyObject_Str(error.value()));
        if (!text) return false;
        PyErr_Format(PyExc_TypeError, "argument 'id': %U", text.get());
        return false;
    }
    // overflow covers ints beyond a long; the range test covers platforms where long has 64 bits,
    // as for 2147483648.
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace self_play
