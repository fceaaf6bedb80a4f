#pragma once
// The start of each of the module's own types: a static type object with the
// slots they all set, every other slot empty for the caller to fill in.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace self_play {

inline PyTypeObject new_type_object(const char* name, Py_ssize_t basicsize, destructor dealloc, const char* doc) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};  // every slot not set below stays empty
#pragma GCC diagnostic pop
    type.tp_name = name;
    type.tp_basicsize = basicsize;
    type.tp_dealloc = dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = doc;
    return type;
}

}  // namespace self_play
