#pragma once
// An owned reference to a Python object, released when the owner goes away.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace self_play {

// A new reference to a borrowed object, for the calls that steal one.
inline PyObject* new_ref(PyObject* object) {
    Py_INCREF(object);
    return object;
}

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (which may be null, after a failed call).
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Adds a reference of its own to a borrowed object.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    // A thread that does not hold the interpreter lock only gets here while
    // it is being ended at interpreter exit: touching the count then would
    // race with the finalising main thread, so the reference is left behind.
    ~PyRef() {
        if (object_ != nullptr && PyGILState_Check()) Py_DECREF(object_);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference over to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }
    void reset() {
        PyObject* old = std::exchange(object_, nullptr);
        Py_XDECREF(old);
    }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace self_play
