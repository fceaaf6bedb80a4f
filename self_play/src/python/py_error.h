#pragma once
// Python exceptions as C++ values, and the C++ exceptions that end a call.

#include <string>

#include "fatal.h"
#include "py_ref.h"

namespace self_play {

// A Python exception taken out of the interpreter's error indicator, so that it
// can travel up as a value (a failed put, recv or reply conversion).
class PyError {
public:
    // Takes the pending exception; one must be pending.
    static PyError fetch();
    // Wraps an exception instance.
    static PyError from_instance(PyRef instance);

    // An ordinary failure (an Exception subclass), as opposed to KeyboardInterrupt,
    // SystemExit and other BaseExceptions that must reach the caller unchanged.
    bool is_ordinary() const;
    // Sets it as the pending exception again; the object is empty afterwards.
    void restore();
    PyObject* value() const { return value_.get(); }
    // Type, value (repr), traceback and, when set, the cause chain, on one line.
    std::string debug() const;

private:
    PyRef type_;
    PyRef value_;  // always a normalised exception instance
};

// A Python exception that is not an Exception (KeyboardInterrupt, SystemExit):
// it unwinds the whole call and is raised again, unchanged, at the boundary.
struct PropagatedError {
    PyError error;
};

// After a failed C API call: throws PropagatedError for a non-ordinary
// exception, otherwise returns the ordinary one.
PyError take_error();

// For C API calls that must succeed (building lists, tuples, numbers): returns
// the new reference, or stops the call when the interpreter could not make it.
PyObject* checked(PyObject* result);

// An interned attribute or method name, created on first use and cached in
// slot for the life of the process.
PyObject* interned(PyObject*& slot, const char* name);

// The repr of an object as UTF-8, or fallback when repr fails.
std::string repr_text(PyObject* object, const char* fallback);

}  // namespace self_play
