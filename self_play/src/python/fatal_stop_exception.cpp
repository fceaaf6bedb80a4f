/*
 * Builds the fatal-stop exception type and raises it. The type and a helper module are made once,
 * by create, and then shared by all the functions here through two process-wide pointers. Pickling
 * an instance goes through reduce, which names the helper module's rebuild function; unpickling
 * calls that function with the saved arguments. prepare_fatal_stop has to succeed before an
 * instance can be raised or rebuilt, since both use the stored type.
 */
#include "fatal_stop_exception.h"

#include <cstdio>

#include "quote.h"

namespace self_play {

namespace {

constexpr const char* kHelperModule = "polycorn_self_play._fatal_stop";

PyObject* type = nullptr;
PyObject* helper_module = nullptr;

// rebuild(*args): the exception with these arguments.
PyObject* rebuild(PyObject*, PyObject* args) { return PyObject_CallObject(type, args); }

// What BaseException gives (the type, the arguments and any instance
// attributes), with the rebuilding helper in place of the type, which pickle
// cannot find by name.
PyObject* reduce(PyObject* self, PyObject*) {
    // Taken from BaseException itself: looked up on self, the name would lead back to this
    // function and recurse without end.
    PyRef base_reduce = PyRef::steal(PyObject_GetAttrString(PyExc_BaseException, "__reduce__"));
    if (!base_reduce) return nullptr;
    PyRef reduced = PyRef::steal(PyObject_CallOneArg(base_reduce.get(), self));
    if (!reduced) return nullptr;
    if (!PyTuple_Check(reduced.get()) || PyTuple_GET_SIZE(reduced.get()) < 1) {
        PyErr_SetString(PyExc_TypeError, "BaseException.__reduce__ gave no tuple");
        return nullptr;
    }
    PyRef items = PyRef::steal(PySequence_List(reduced.get()));
    PyRef rebuilder = PyRef::steal(PyObject_GetAttrString(helper_module, "rebuild"));
    // PyList_SetItem takes over the reference even when it fails, hence the release.
    if (!items || !rebuilder || PyList_SetItem(items.get(), 0, rebuilder.release()) < 0) return nullptr;
    return PyList_AsTuple(items.get());
}

PyMethodDef rebuild_def = {"rebuild", rebuild, METH_VARARGS,
                           "rebuild(*args)\n--\n\nThe fatal stop with these arguments."};
PyMethodDef reduce_def = {"__reduce__", reduce, METH_NOARGS, nullptr};

// Everything is built in local references and stored only at the end, so a failure leaves type
// null and the next prepare_fatal_stop starts afresh.
bool create() {
    PyRef created = PyRef::steal(PyErr_NewExceptionWithDoc(
        "polycorn_self_play.FatalStop",
        "A game stopped at a broken invariant or a step that had to succeed; the argument is the message.",
        PyExc_BaseException, nullptr));
    if (!created) return false;
    // A method descriptor binds the instance as self on lookup; a plain built-in function stored
    // on the type would not.
    PyRef method = PyRef::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(created.get()), &reduce_def));
    if (!method || PyObject_SetAttrString(created.get(), "__reduce__", method.get()) < 0) return false;

    PyRef module = PyRef::steal(PyModule_New(kHelperModule));
    if (!module || PyModule_SetDocString(module.get(), "Rebuilds unpickled fatal stops of polycorn_self_play.") < 0) {
        return false;
    }
    // Pickle finds a function by its module and name, so rebuild must carry the helper module's
    // name.
    PyRef name = PyRef::steal(PyModule_GetNameObject(module.get()));
    PyRef function = name ? PyRef::steal(PyCFunction_NewEx(&rebuild_def, nullptr, name.get())) : PyRef();
    if (!function || PyObject_SetAttrString(module.get(), "rebuild", function.get()) < 0) return false;

    type = created.release();
    helper_module = module.release();
    return true;
}

}  // namespace

void raise_fatal_stop(const std::string& message) {
    PyErr_Clear();
    const std::string line = "polycorn_self_play: fatal stop: " + quoted(message) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // Invalid UTF-8 becomes replacement characters, so a damaged message can still be raised.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

PyObject* prepare_fatal_stop() {
    if (type == nullptr && !create()) return nullptr;
    // Set again on every import: an import after the module was dropped from
    // sys.modules must leave the helper findable too.
    if (PyDict_SetItemString(PyImport_GetModuleDict(), kHelperModule, helper_module) < 0) return nullptr;
    return type;
}

}  // namespace self_play
