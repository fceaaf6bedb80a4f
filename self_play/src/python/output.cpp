/*
 * Sends text to Python's current output stream, or to C's stdout when there is none.
 */
#include "output.h"

#include <cstdio>

#include "py_error.h"
#include "py_ref.h"

namespace self_play {

void write_stdout(std::string_view text) {
    static PyObject* write_name = nullptr;
    // PySys_GetObject lends its reference; holding one keeps the stream alive even if write
    // replaces sys.stdout.
    PyRef stream = PyRef::borrow(PySys_GetObject("stdout"));
    if (!stream || stream.get() == Py_None) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    PyRef str =
        PyRef::steal(checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
    PyRef result = PyRef::steal(PyObject_CallMethodOneArg(stream.get(), interned(write_name, "write"), str.get()));
    if (!result) take_error();  // an ordinary stream failure only loses this output
}

}  // namespace self_play
