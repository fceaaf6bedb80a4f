// The extension module polycorn_self_play: its three functions, the boundary
// between Python and the games, and the module's initialisation.

#include <cxxabi.h>

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "arguments.h"
#include "call_context.h"
#include "fatal_stop_exception.h"
#include "module_names.h"
#include "profile.h"
#include "py_error.h"
#include "py_ref.h"
#include "quote.h"
#include "read_config.h"

namespace self_play {

namespace {

// The fatal-stop exception type (borrowed, kept for the life of the process).
PyObject* fatal_stop_type = nullptr;

// What a game driver hands back: a status, player 0's payoff, or the error
// text of a failed match.
using Outcome = std::variant<uint8_t, float, std::string>;

// Runs body (which plays one game) with every failure caught: a fatal stop
// writes one diagnostic line to standard error and raises the fatal-stop
// exception with the message; a KeyboardInterrupt or similar is raised again
// unchanged. The argument references are released on every path before
// anything is raised or returned. The forced unwind that ends a thread
// carries no exception object, so its handlers bind a null reference by
// design: the null check of the undefined-behaviour sanitizer is off here.
template <class Body>
__attribute__((no_sanitize("null"))) PyObject* guarded(Arguments& arguments, Body&& body) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    SELF_PLAY_START(call_start);
    std::optional<Outcome> outcome;
    std::optional<PyError> propagated;
    std::optional<std::string> fatal;
    try {
        try {
            outcome = body();
        } catch (PropagatedError& e) {
            propagated = std::move(e.error);
        } catch (const std::bad_alloc&) {
            fatal = "out of memory";
        } catch (const std::exception& e) {
            fatal = e.what();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            fatal = "unknown failure";
        }
    } catch (abi::__forced_unwind&) {
        // The thread is being ended (the interpreter exits under a daemon
        // thread); swallowing the unwind would abort the process.
        throw;
    } catch (...) {
        // Even the message could not be kept (no memory left for it).
        fatal.reset();
        fatal.emplace();
    }
    SELF_PLAY_REPORT(call_start);
    if (fatal) {
        PyErr_Clear();
        const std::string line = "polycorn_self_play: fatal stop: " + quoted(*fatal) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    arguments.release();
    PyGILState_Release(gil);

    if (propagated) {
        propagated->restore();
        return nullptr;
    }
    if (fatal) {
        PyRef message =
            PyRef::steal(PyUnicode_DecodeUTF8(fatal->data(), static_cast<Py_ssize_t>(fatal->size()), "replace"));
        if (message) PyErr_SetObject(fatal_stop_type, message.get());
        return nullptr;
    }
    if (auto* status = std::get_if<uint8_t>(&*outcome)) return PyLong_FromLong(*status);
    if (auto* payoff = std::get_if<float>(&*outcome)) return PyFloat_FromDouble(*payoff);
    // A failed match: Exception with the quoted error text.
    const std::string text = quoted(std::get<std::string>(*outcome));
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_Exception, message.get());
    return nullptr;
}

Config checked_config(PyObject* object) {
    auto result = read_config(object);
    if (auto* error = std::get_if<PyError>(&result)) stop("Configuration must be readable: " + error->debug());
    return std::get<Config>(result);
}

constexpr Signature kTrainingSignature{
    "play_training_game", 5, {"id", "config", "result_queue", "inference_queue", "pipe"}};
constexpr Signature kRandomSignature{
    "play_test_against_random", 5, {"id", "config", "result_queue", "inference_queue", "pipe"}};
constexpr Signature kTestSignature{
    "play_test_game", 6, {"id", "config", "result_queue", "model_queue", "baseline_queue", "pipe"}};

PyObject* play_training_game(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a;
    int32_t id = 0;
    if (!match_arguments(kTrainingSignature, args, nargs, kwnames, a) || !convert_id(a[0], id)) return nullptr;
    return guarded(a, [&]() -> Outcome {
        Runtime runtime{a[2], a[3], a[4], checked_config(a[1]), id};
        return runtime.training_game();
    });
}

PyObject* play_test_against_random(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a;
    int32_t id = 0;
    if (!match_arguments(kRandomSignature, args, nargs, kwnames, a) || !convert_id(a[0], id)) return nullptr;
    return guarded(a, [&]() -> Outcome {
        Runtime runtime{a[2], a[3], a[4], checked_config(a[1]), id};
        return runtime.test_against_random();
    });
}

PyObject* play_test_game(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a;
    int32_t id = 0;
    if (!match_arguments(kTestSignature, args, nargs, kwnames, a) || !convert_id(a[0], id)) return nullptr;
    return guarded(a, [&]() -> Outcome {
        Runtime runtime{a[2], a[3], a[5], checked_config(a[1]), id};
        return std::visit([](auto&& result) -> Outcome { return result; }, runtime.test_game(a[3], a[4]));
    });
}

PyMethodDef functions[] = {
    {"play_training_game", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(play_training_game)),
     METH_FASTCALL | METH_KEYWORDS,
     "play_training_game(id, config, result_queue, inference_queue, pipe)\n--\n\n"
     "Works with Pytorch model to generate self-play data"},
    {"play_test_game", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(play_test_game)),
     METH_FASTCALL | METH_KEYWORDS,
     "play_test_game(id, config, result_queue, model_queue, baseline_queue, pipe)\n--\n\n"},
    {"play_test_against_random", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(play_test_against_random)),
     METH_FASTCALL | METH_KEYWORDS,
     "play_test_against_random(id, config, result_queue, inference_queue, pipe)\n--\n\n"},
};

// m_size 0 rather than -1: the initialisation function then runs again for
// every interpreter that imports the module, which is where a second one is refused.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "polycorn_self_play", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

int add_object(PyObject* module, const char* name, PyObject* object) {
    Py_INCREF(object);
    if (PyModule_AddObject(module, name, object) < 0) {
        Py_DECREF(object);
        return -1;
    }
    return 0;
}

PyObject* create_module() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "polycorn_self_play serves one interpreter per process: it cannot be imported into a "
                        "sub-interpreter");
        return nullptr;
    }
    // The C++ runtime makes a thread's record of exceptions in flight at the
    // thread's first throw, and aborts the process when it cannot: made here,
    // while memory is at hand, a throw of bad_alloc can still be reported.
    // (Read into a volatile: the call is declared pure and would be dropped.)
    volatile int in_flight = std::uncaught_exceptions();
    (void)in_flight;
    fatal_stop_type = prepare_fatal_stop();
    if (fatal_stop_type == nullptr) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    for (PyMethodDef& def : functions) {
        PyRef function = PyRef::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
        if (!function) return nullptr;
        if (add_object(module.get(), def.ml_name, function.get()) < 0) return nullptr;
        // __all__ grows with every function added, created empty when missing.
        PyObject* all = PyDict_GetItemString(PyModule_GetDict(module.get()), "__all__");  // borrowed
        if (all == nullptr) {
            PyRef fresh = PyRef::steal(PyList_New(0));
            if (!fresh || add_object(module.get(), "__all__", fresh.get()) < 0) return nullptr;
            all = fresh.get();
        }
        PyRef entry = PyRef::steal(PyUnicode_FromString(def.ml_name));
        if (!entry || PyList_Append(all, entry.get()) < 0) return nullptr;
    }
    if (!add_module_names(module.get())) return nullptr;
    return module.release();
}

}  // namespace

}  // namespace self_play

PyMODINIT_FUNC PyInit_polycorn_self_play(void) { return self_play::create_module(); }
