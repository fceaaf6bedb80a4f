/*
 * Fills a Config from a Python object's attributes and provides the rounding from double to float.
 * read_config walks a fixed table, fetches each attribute by its interned name, converts it by
 * kind and stores it through the next slot of that kind. Conversions use Python's number
 * protocols, so they may run Python code and raise.
 */
#include "read_config.h"

#include <cfloat>
#include <cmath>

namespace self_play {

float narrow_to_float(double value) {
    // The largest float plus half a unit in the last place: from there on the
    // nearest float is an infinity. Converting such values directly would be
    // undefined behaviour.
    constexpr double kOverflow = 0x1.ffffffp127;
    // The halfway value itself also becomes an infinity, as rounding ties to even would have it.
    // NaN and infinities skip this branch and pass through the cast.
    if (std::isfinite(value) && std::fabs(value) >= kOverflow) {
        return value > 0 ? INFINITY : -INFINITY;
    }
    return static_cast<float>(value);
}

namespace {

enum class Kind { Unsigned, Float };

struct Field {
    const char* name;
    Kind kind;
    PyObject* interned = nullptr;
};

// The order within each kind must match the slot arrays in read_config. The table is not const
// because each entry caches its interned name.
Field fields[] = {
    {"dim", Kind::Unsigned},           {"rep", Kind::Unsigned},
    {"sims_per_move", Kind::Unsigned}, {"sample_moves", Kind::Unsigned},
    {"c_base", Kind::Float},           {"c_init", Kind::Float},
    {"dirichlet_alpha", Kind::Float},  {"exploration_fraction", Kind::Float},
};

bool to_unsigned(PyObject* value, uint64_t& out) {
    // Refuses floats, even whole ones such as 3.0; negative integers fail in the conversion below.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) return false;
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both the error mark and the valid value 2^64 - 1, so only a pending exception
    // tells them apart.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = n;
    return true;
}

bool to_float(PyObject* value, float& out) {
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
    out = narrow_to_float(d);
    return true;
}

PyError extraction_error(const char* name) {
    // Fetched first, so that the indicator is clear before the new exception is built.
    PyError cause = PyError::fetch();
    PyRef exception = PyRef::steal(checked(
        PyObject_CallFunction(PyExc_TypeError, "s", (std::string("failed to extract field Config.") + name).c_str())));
    // Setting the cause and setting the context each steal a reference, hence one new reference
    // for each.
    PyException_SetCause(exception.get(), new_ref(cause.value()));
    PyException_SetContext(exception.get(), new_ref(cause.value()));
    return PyError::from_instance(std::move(exception));
}

}  // namespace

std::variant<Config, PyError> read_config(PyObject* object) {
    Config config;
    uint64_t* unsigned_slots[] = {&config.dim, &config.rep, &config.sims_per_move, &config.sample_moves};
    float* float_slots[] = {&config.c_base, &config.c_init, &config.dirichlet_alpha, &config.exploration_fraction};
    int next_unsigned = 0;
    int next_float = 0;
    for (Field& field : fields) {
        PyRef value = PyRef::steal(PyObject_GetAttr(object, interned(field.interned, field.name)));
        if (!value) return PyError::fetch();
        // Each counter advances only for its own kind: c_base, fifth in the table, is the first
        // float and lands in float_slots[0].
        const bool ok = field.kind == Kind::Unsigned ? to_unsigned(value.get(), *unsigned_slots[next_unsigned++])
                                                     : to_float(value.get(), *float_slots[next_float++]);
        if (!ok) return extraction_error(field.name);
    }
    return config;
}

}  // namespace self_play
