/*
 * Serves extra module attributes on demand through a module-level __getattr__, which Python calls
 * only after the ordinary lookup in the module's dict has failed. add_module_names installs the
 * hook; module_getattr then compares the requested name with the class, the shape function and the
 * constant table in turn, and raises AttributeError when nothing matches. Nothing found is stored
 * in the module, so each access comes through here again.
 */
#include "module_names.h"

#include <cstring>

#include "board.h"
#include "engine_object.h"
#include "match_game.h"
#include "network_sizes.h"
#include "state_tensor.h"

namespace self_play {

namespace {

// Accepts ints and objects with __index__, but not floats, which PyNumber_Index rejects with
// TypeError. The result lies between 0 and the largest long long.
bool read_unsigned(PyObject* object, const char* name, uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a valid conversion result, so only a pending exception marks failure. A number
    // too large sets overflow without an exception and is refused below, as -1 itself is.
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < 0) {
        PyErr_Format(PyExc_ValueError, "%s out of range: %R", name, index.get());
        return false;
    }
    out = static_cast<uint64_t>(value);
    return true;
}

PyObject* input_shape(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "input_shape() takes 2 arguments (dim, rep), not %zd", nargs);
        return nullptr;
    }
    uint64_t dim = 0;
    uint64_t rep = 0;
    if (!read_unsigned(args[0], "dim", dim) || !read_unsigned(args[1], "rep", rep)) return nullptr;
    if (dim < polycorn::kMinDim || dim > polycorn::kMaxDim) {
        PyErr_Format(PyExc_ValueError, "dim must be between %llu and %llu, not %llu",
                     static_cast<unsigned long long>(polycorn::kMinDim),
                     static_cast<unsigned long long>(polycorn::kMaxDim), static_cast<unsigned long long>(dim));
        return nullptr;
    }
    const auto layout = polycorn::layout_numbered(rep);
    if (!layout) {
        PyErr_Format(PyExc_ValueError, "rep must be 1 or 2, not %llu", static_cast<unsigned long long>(rep));
        return nullptr;
    }
    const auto d = static_cast<unsigned long long>(dim);
    const auto c = static_cast<unsigned long long>(kChannels);
    // K reads an unsigned long long from the variable arguments, which are not converted to fit; d
    // and c therefore have exactly that type.
    return *layout == polycorn::Layout::CellsFirst ? Py_BuildValue("(KKK)", d, d, c) : Py_BuildValue("(KKK)", c, d, d);
}

PyMethodDef input_shape_def = {
    "input_shape", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(input_shape)), METH_FASTCALL,
    "input_shape(dim, rep)\n--\n\n"
    "The shape of one position of the network input: (5, dim, dim) for rep 1, (dim, dim, 5) for rep 2."};

struct Constant {
    const char* name;
    uint64_t value;
};

constexpr Constant kConstants[] = {
    {"CHANNELS", kChannels},        {"VALUE_OUTPUTS", kValueOutputs}, {"MIN_DIM", polycorn::kMinDim},
    {"MAX_DIM", polycorn::kMaxDim}, {"MATCH_DIM", kMatchDim},
};

// Created on first access and owned here for good, so repeated lookups yield the same object.
PyObject* input_shape_function = nullptr;  // one per process, as the module serves one interpreter

PyObject* module_getattr(PyObject* module, PyObject* name) {
    if (PyUnicode_Check(name)) {
        const char* text = PyUnicode_AsUTF8(name);
        if (text == nullptr) return nullptr;
        if (std::strcmp(text, "SelfPlayEngine") == 0) {
            PyObject* type = engine_type();
            // The caller receives a reference of its own. A null type passes through with its
            // error still set.
            Py_XINCREF(type);
            return type;
        }
        if (std::strcmp(text, "input_shape") == 0) {
            if (input_shape_function == nullptr) {
                PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
                if (!module_name) return nullptr;
                input_shape_function = PyCFunction_NewEx(&input_shape_def, nullptr, module_name.get());
                if (input_shape_function == nullptr) return nullptr;
            }
            Py_INCREF(input_shape_function);
            return input_shape_function;
        }
        for (const Constant& constant : kConstants) {
            if (std::strcmp(text, constant.name) == 0) return PyLong_FromUnsignedLongLong(constant.value);
        }
    }
    // Must be AttributeError: hasattr and getattr with a default treat only that as a missing
    // name.
    PyErr_Format(PyExc_AttributeError, "module 'polycorn_self_play' has no attribute %R", name);
    return nullptr;
}

PyMethodDef getattr_def = {"__getattr__", module_getattr, METH_O,
                           "Serves SelfPlayEngine, input_shape and the constants CHANNELS, VALUE_OUTPUTS, MIN_DIM, "
                           "MAX_DIM and MATCH_DIM."};

}  // namespace

bool add_module_names(PyObject* module) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    // Binding the module as the function's self is what hands it to module_getattr as its first
    // argument.
    PyRef getattr = PyRef::steal(PyCFunction_NewEx(&getattr_def, module, module_name.get()));
    if (!getattr) return false;
    return PyObject_SetAttrString(module, "__getattr__", getattr.get()) == 0;
}

}  // namespace self_play
