/*
 * Carries Python exceptions between the interpreter's error indicator and C++ values, and renders
 * them as one line of text. After a failed C API call, take_error fetches the pending exception
 * and either returns it or throws it onward as PropagatedError; checked builds on that and stops
 * the call with the debug text. The text helpers clear the errors their own lookups raise, so
 * describing one exception does not leave another pending.
 */
#include "py_error.h"

namespace self_play {

namespace {

// Accepts null, so callers can pass on the result of a failed call without testing it first.
std::string utf8(PyObject* text, const char* fallback) {
    if (text == nullptr || !PyUnicode_Check(text)) return fallback;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    // A str holding lone surrogates has no UTF-8 form; the encoding error is dropped in favour of
    // the fallback.
    if (data == nullptr) {
        PyErr_Clear();
        return fallback;
    }
    // The explicit size keeps NUL characters inside the text, and the copy outlives the str that
    // owns data.
    return std::string(data, static_cast<size_t>(size));
}

std::string attribute_text(PyObject* object, const char* name, const char* fallback) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) {
        PyErr_Clear();
        return fallback;
    }
    if (PyUnicode_Check(value.get())) return utf8(value.get(), fallback);
    PyRef text = PyRef::steal(PyObject_Str(value.get()));
    if (!text) PyErr_Clear();
    return utf8(text.get(), fallback);
}

// "file:line in function" for every frame of a traceback, outermost first.
std::string traceback_text(PyObject* traceback) {
    if (traceback == nullptr || traceback == Py_None) return "none";
    std::string out;
    PyRef entry = PyRef::borrow(traceback);
    // The walk ends after 64 entries; since it starts at the outermost frame, a deeper traceback
    // loses its innermost ones.
    for (int frames = 0; entry && entry.get() != Py_None && frames < 64; ++frames) {
        PyRef frame = PyRef::steal(PyObject_GetAttrString(entry.get(), "tb_frame"));
        PyRef code = frame ? PyRef::steal(PyObject_GetAttrString(frame.get(), "f_code")) : PyRef();
        if (!code) {
            PyErr_Clear();
            break;
        }
        if (!out.empty()) out += ", ";
        out += attribute_text(code.get(), "co_filename", "?");
        out += ':';
        out += attribute_text(entry.get(), "tb_lineno", "?");
        out += " in ";
        out += attribute_text(code.get(), "co_name", "?");
        entry = PyRef::steal(PyObject_GetAttrString(entry.get(), "tb_next"));
        if (!entry) PyErr_Clear();
    }
    return out.empty() ? "none" : "[" + out + "]";
}

// Follows only the explicit cause, not the context. The outermost exception has depth 0 and
// recursion stops at depth 8, so at most nine are printed, even if the causes form a cycle.
std::string describe(PyObject* exception, int depth) {
    std::string out = repr_text(exception, "<exception without a repr>");
    out += " (type ";
    out += repr_text(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "?");
    out += "; traceback ";
    PyRef traceback = PyRef::steal(PyException_GetTraceback(exception));
    out += traceback_text(traceback.get());
    PyRef cause = PyRef::steal(PyException_GetCause(exception));
    if (cause && depth < 8) {
        out += "; cause ";
        out += describe(cause.get(), depth + 1);
    }
    out += ')';
    return out;
}

}  // namespace

std::string repr_text(PyObject* object, const char* fallback) {
    PyRef text = PyRef::steal(PyObject_Repr(object));
    if (!text) {
        PyErr_Clear();
        return fallback;
    }
    return utf8(text.get(), fallback);
}

PyError PyError::fetch() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetching hands the traceback over separately. Attaching it to the instance lets restore and
    // debug find it from value_ alone; the instance takes its own reference, so the fetched one is
    // released next.
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(traceback);
    PyError error;
    error.type_ = PyRef::steal(type);
    error.value_ = PyRef::steal(value);
    if (!error.value_) {
        // Nothing was pending after all: stand in a SystemError rather than carry nothing.
        error.type_ = PyRef::borrow(PyExc_SystemError);
        error.value_ = PyRef::steal(PyObject_CallFunction(PyExc_SystemError, "s", "error indicator not set"));
        if (!error.value_) PyErr_Clear();
    }
    return error;
}

PyError PyError::from_instance(PyRef instance) {
    PyError error;
    error.type_ = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
    error.value_ = std::move(instance);
    return error;
}

// An error without a value counts as not ordinary, so take_error throws it.
bool PyError::is_ordinary() const { return value_ && PyErr_GivenExceptionMatches(type_.get(), PyExc_Exception); }

void PyError::restore() {
    PyObject* traceback = value_ ? PyException_GetTraceback(value_.get()) : nullptr;
    // PyErr_Restore takes over all three references, which is why both members are released here
    // and the traceback is a new reference.
    PyErr_Restore(type_.release(), value_.release(), traceback);
}

std::string PyError::debug() const {
    if (!value_) return "<no exception>";
    return describe(value_.get(), 0);
}

PyError take_error() {
    PyError error = PyError::fetch();
    if (!error.is_ordinary()) throw PropagatedError{std::move(error)};
    return error;
}

PyObject* checked(PyObject* result) {
    if (result != nullptr) return result;
    PyError error = take_error();
    stop("A Python object could not be created: " + error.debug());
}

// The slot keeps the reference, so the result is borrowed and callers must not release it. If
// creation fails, the slot stays null and a later call tries again.
PyObject* interned(PyObject*& slot, const char* name) {
    if (slot == nullptr) slot = checked(PyUnicode_InternFromString(name));
    return slot;
}

}  // namespace self_play
