// The batched engine behind Python's buffer protocol: positions go out as one
// uint8 buffer per batch, answers come in as float32 buffers, and the
// interpreter lock is released while the games are played.

#include "engine_object.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_buffer.h"
#include "engine.h"
#include "engine_limits.h"
#include "fatal_stop_exception.h"
#include "network_sizes.h"
#include "py_error.h"
#include "read_config.h"
#include "records.h"
#include "type_object.h"

namespace self_play {

namespace {

struct EngineState {
    std::unique_ptr<Engine> engine;
    EngineKind kind = EngineKind::SelfPlay;
    Config config;
    PyRef planes;  // the buffers of the batch being filled or pending
    PyRef networks;
    bool filling = false;                // planes and networks belong to a batch being filled
    bool handed_out = false;             // next_batch returned the pending batch, which submit may answer
    bool busy = false;                   // a call is under way (perhaps on another thread)
    unsigned long busy_thread = 0;       // the thread of that call
    std::optional<std::string> stopped;  // the fatal stop that ended the games
    // The counters as of the end of the last call: readable while another
    // thread is inside one, without touching the engine.
    uint64_t started = 0;
    uint64_t finished = 0;
    uint64_t evaluations = 0;
};

struct EngineObject {
    PyObject ob_base;  // what PyObject_HEAD declares
    EngineState* state;
};

EngineState& state_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->state; }

// Work is done in slices of this length with the interpreter lock released;
// between two slices the main thread runs Python's signal handlers.
constexpr auto kSlice = std::chrono::milliseconds(20);

// Only the main thread runs signal handlers, so only it takes the lock back
// between slices (elsewhere that would only compete with the host's threads).
bool on_main_thread() {
    static bool known = false;
    static unsigned long main_ident = 0;
    if (!known) {
        PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
        PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
        PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
        if (!ident) {
            PyErr_Clear();
            return true;  // checking for signals in vain does no harm
        }
        main_ident = PyLong_AsUnsignedLong(ident.get());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
        known = true;
    }
    return PyThread_get_thread_ident() == main_ident;
}

enum class WorkEnd { Done, Interrupted, Stopped };

// Runs slice(until) without the interpreter lock until it returns true. A
// signal handler that raises (Ctrl-C) ends the work between two slices with
// its exception set; a C++ failure ends it with the message in failure. The
// lock is held again whatever the end. (The forced unwind that ends a thread
// binds a null reference in its handler by design, hence no null check.)
template <class Slice>
__attribute__((no_sanitize("null"))) WorkEnd work_released(Slice&& slice, std::string& failure) {
    const bool check_signals = on_main_thread();
    PyThreadState* thread = PyEval_SaveThread();
    for (;;) {
        bool finished = false;
        bool failed = true;
        try {
            finished = slice(Clock::now() + kSlice);
            failed = false;
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended; swallowing the unwind would abort the process
        } catch (const std::bad_alloc&) {
            failure = "out of memory";
        } catch (const std::exception& e) {
            try {
                failure = e.what();
            } catch (...) {
                failure.clear();
            }
        } catch (...) {
            failure = "unknown failure";
        }
        if (failed) {
            PyEval_RestoreThread(thread);
            return WorkEnd::Stopped;
        }
        if (finished) break;
        if (check_signals) {
            PyEval_RestoreThread(thread);
            if (PyErr_CheckSignals() < 0) return WorkEnd::Interrupted;
            thread = PyEval_SaveThread();
        }
    }
    PyEval_RestoreThread(thread);
    return WorkEnd::Done;
}

// Failures at the boundary of a method: a Python exception raised again, no
// memory as MemoryError, anything else as a fatal stop.
template <class Body>
__attribute__((no_sanitize("null"))) PyObject* boundary(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (PropagatedError& e) {
        e.error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_fatal_stop(e.what());
    } catch (...) {
        raise_fatal_stop("unknown failure");
    }
    return nullptr;
}

// Refuses a call while another one is under way or after a fatal stop. A
// call on the same thread is one made from inside the first: by a finaliser
// that an allocation ran, or by a buffer export of an argument.
bool ready_for_call(EngineState& state, bool after_stop_too = false) {
    // This thread's record of exceptions in flight, made before the call can
    // run out of memory (the C++ runtime aborts when it cannot make it).
    volatile int in_flight = std::uncaught_exceptions();  // volatile: a pure call would be dropped
    (void)in_flight;
    if (state.busy) {
        PyErr_SetString(PyExc_RuntimeError,
                        state.busy_thread == PyThread_get_thread_ident()
                            ? "this SelfPlayEngine is already in a call on this thread: a call made from inside it "
                              "(by a finaliser or a buffer export) is refused"
                            : "this SelfPlayEngine is in use by another thread");
        return false;
    }
    if (state.stopped && !after_stop_too) {
        PyErr_Format(PyExc_RuntimeError, "this SelfPlayEngine stopped at a fatal error: %s", state.stopped->c_str());
        return false;
    }
    return true;
}

// Marks the engine in use for the whole of one call, from its first check to
// its last reference dropped: whatever Python code the call runs on the way
// (the collector's finalisers, buffer exports and releases) finds it busy
// and cannot change what the call is reading or writing.
class CallInProgress {
public:
    explicit CallInProgress(EngineState& state) : state_(state) {
        state_.busy = true;
        state_.busy_thread = PyThread_get_thread_ident();
    }
    ~CallInProgress() { state_.busy = false; }
    CallInProgress(const CallInProgress&) = delete;
    CallInProgress& operator=(const CallInProgress&) = delete;

private:
    EngineState& state_;
};

void take_counters(EngineState& state) {
    state.started = state.engine->started();
    state.finished = state.engine->finished();
    state.evaluations = state.engine->evaluations();
}

// The end of a call that worked without the lock.
bool after_work(EngineState& state, WorkEnd end, const std::string& failure) {
    take_counters(state);
    if (end == WorkEnd::Stopped) {
        state.stopped = failure;
        raise_fatal_stop(failure);
    }
    return end == WorkEnd::Done;
}

// The buffers for the next batch: the last ones again when nobody else holds
// them (the engine never reads a batch back), else new ones.
bool next_buffers(const EngineState& state, PyRef& planes, PyRef& networks) {
    const Engine& engine = *state.engine;
    auto reuse = [](const PyRef& buffer) { return buffer && Py_REFCNT(buffer.get()) == 1; };
    planes = reuse(state.planes) ? PyRef::borrow(state.planes.get())
                                 : new_batch_buffer(engine.capacity() * engine.row_bytes());
    if (!planes) return false;
    networks = reuse(state.networks) ? PyRef::borrow(state.networks.get()) : new_batch_buffer(engine.capacity());
    return static_cast<bool>(networks);
}

BatchRows rows_of(const PyRef& planes, const PyRef& networks) {
    return BatchRows{batch_buffer_data(planes.get()), batch_buffer_data(networks.get())};
}

void shape_batch(EngineState& state) {
    const uint64_t n = state.engine->batch_size();
    const uint64_t dim = state.config.dim;
    if (state.config.rep == static_cast<uint64_t>(polycorn::Layout::CellsFirst)) {
        shape_batch_buffer(state.planes.get(), {n, dim, dim, kChannels});
    } else {
        shape_batch_buffer(state.planes.get(), {n, kChannels, dim, dim});
    }
    shape_batch_buffer(state.networks.get(), {n});
}

PyObject* next_batch(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        EngineState& state = state_of(self);
        if (!ready_for_call(state)) return nullptr;
        const CallInProgress call(state);
        Engine& engine = *state.engine;
        if (!engine.batch_pending()) {
            if (!state.filling) {
                PyRef planes, networks;
                if (!next_buffers(state, planes, networks)) return nullptr;
                state.planes = std::move(planes);
                state.networks = std::move(networks);
                state.filling = true;
            }
            const BatchRows rows = rows_of(state.planes, state.networks);
            std::string failure;
            const WorkEnd end =
                work_released([&](Clock::time_point until) { return engine.fill_batch(rows, until); }, failure);
            if (!after_work(state, end, failure)) return nullptr;
            state.filling = false;
            shape_batch(state);
        }
        // References of the call's own: nothing the tuple's allocation runs
        // can take the buffers from under it.
        const PyRef planes = PyRef::borrow(state.planes.get());
        const PyRef networks = PyRef::borrow(state.networks.get());
        PyObject* batch = PyTuple_Pack(2, planes.get(), networks.get());
        if (batch != nullptr) state.handed_out = true;
        return batch;
    });
}

// "(3, 401)"
std::string shape_text(const Py_buffer& view) {
    std::string out = "(";
    for (int i = 0; i < view.ndim; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(view.shape != nullptr ? view.shape[i] : view.len);
    }
    return out + (view.ndim == 1 ? ",)" : ")");
}

bool is_float32_format(const char* format) {
    constexpr bool little = std::endian::native == std::endian::little;
    return std::strcmp(format, "f") == 0 || std::strcmp(format, "@f") == 0 || std::strcmp(format, "=f") == 0 ||
           std::strcmp(format, little ? "<f" : ">f") == 0 || (!little && std::strcmp(format, "!f") == 0);
}

bool is_byte_format(const char* format) {
    return std::strcmp(format, "B") == 0 || std::strcmp(format, "b") == 0 || std::strcmp(format, "c") == 0;
}

// One answer argument, held for the call: float32 values, C-contiguous, of
// shape (rows, width) or flat; or raw bytes holding as many float32 values.
class AnswerBuffer {
public:
    AnswerBuffer() = default;
    AnswerBuffer(const AnswerBuffer&) = delete;
    AnswerBuffer& operator=(const AnswerBuffer&) = delete;
    // A thread that does not hold the interpreter lock only gets here while
    // it is being ended at interpreter exit: the buffer is then left alone.
    ~AnswerBuffer() {
        if (held_ && PyGILState_Check()) PyBuffer_Release(&view_);
    }

    // False with TypeError or ValueError set when the object does not fit.
    bool open(PyObject* object, const char* name, uint64_t rows, uint64_t width) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a float32 buffer (an object with the buffer protocol), not '%s'",
                         name, Py_TYPE(object)->tp_name);
            return false;
        }
        held_ = true;
        const char* format = view_.format != nullptr ? view_.format : "B";
        const bool floats = view_.itemsize == 4 && is_float32_format(format);
        const bool bytes = view_.itemsize == 1 && is_byte_format(format);
        if (!floats && !bytes) {
            PyErr_Format(PyExc_TypeError, "%s must hold float32 values, not items of format '%s' (%zd bytes)", name,
                         format, view_.itemsize);
            return false;
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
            return false;
        }
        const uint64_t count = rows * width;
        bool fits;
        if (floats) {
            fits = (view_.ndim == 2 && static_cast<uint64_t>(view_.shape[0]) == rows &&
                    static_cast<uint64_t>(view_.shape[1]) == width) ||
                   (view_.ndim == 1 && static_cast<uint64_t>(view_.shape[0]) == count);
        } else {
            fits = view_.ndim == 1 && static_cast<uint64_t>(view_.len) == count * sizeof(float);
        }
        if (!fits) {
            PyErr_Format(
                PyExc_ValueError, "%s must have shape (%llu, %llu) or hold %llu float32 values, not %s of shape %s",
                name, static_cast<unsigned long long>(rows), static_cast<unsigned long long>(width),
                static_cast<unsigned long long>(count), floats ? "float32 values" : "bytes", shape_text(view_).c_str());
            return false;
        }
        size_ = count;
        return true;
    }

    // The values; copied first when the buffer is not aligned for floats.
    std::span<const float> floats(std::vector<float>& copy) const {
        if (reinterpret_cast<uintptr_t>(view_.buf) % alignof(float) == 0) {
            return {static_cast<const float*>(view_.buf), size_};
        }
        copy.resize(size_);
        std::memcpy(copy.data(), view_.buf, size_ * sizeof(float));
        return copy;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    size_t size_ = 0;
};

PyObject* submit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"policy", "values", nullptr};
    PyObject* policy_object = nullptr;
    PyObject* values_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:submit", const_cast<char**>(keywords), &policy_object,
                                     &values_object)) {
        return nullptr;
    }
    return boundary([&]() -> PyObject* {
        EngineState& state = state_of(self);
        if (!ready_for_call(state)) return nullptr;
        // Before the answers are opened: their exports run Python code. (The
        // answer buffers, declared after it, are released while it holds.)
        const CallInProgress call(state);
        Engine& engine = *state.engine;
        const uint64_t n = engine.batch_size();
        if (!state.handed_out || !engine.batch_pending() || n == 0) {
            PyErr_SetString(PyExc_ValueError, "no batch is pending: next_batch gives the positions to answer");
            return nullptr;
        }
        AnswerBuffer policy;
        AnswerBuffer values;
        if (!policy.open(policy_object, "policy", n, engine.cells())) return nullptr;
        if (!values.open(values_object, "values", n, kValueOutputs)) return nullptr;

        // The games go on to their next positions at once, while each one's
        // tree is still in the cache: into the buffers of the next batch.
        PyRef planes, networks;
        if (!next_buffers(state, planes, networks)) return nullptr;
        const BatchRows rows = rows_of(planes, networks);

        bool answered = false;
        std::optional<std::string> refusal;
        std::string failure;
        const WorkEnd end = work_released(
            [&](Clock::time_point until) {
                if (!answered) {
                    answered = true;
                    std::vector<float> policy_copy;
                    std::vector<float> values_copy;
                    refusal = engine.submit(policy.floats(policy_copy), values.floats(values_copy), rows, until);
                    if (refusal) return true;
                }
                return engine.fill_batch(rows, until);
            },
            failure);
        if (refusal) {
            PyErr_SetString(PyExc_ValueError, refusal->c_str());
            return nullptr;
        }
        // Answered: the buffers are the next batch's, filled or being filled
        // (after an interrupt next_batch goes on with them).
        state.handed_out = false;
        if (end != WorkEnd::Stopped) {
            state.planes = std::move(planes);
            state.networks = std::move(networks);
            state.filling = !engine.batch_pending();
            if (!state.filling) shape_batch(state);
        }
        if (!after_work(state, end, failure)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* take_finished(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        EngineState& state = state_of(self);
        if (!ready_for_call(state, true)) return nullptr;
        // The records are read in place while their Python objects are made,
        // which may run finalisers: none of them may reach the engine.
        const CallInProgress call(state);
        Engine& engine = *state.engine;
        const std::vector<FinishedGame>& games = engine.finished_games();
        PyRef list = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(games.size()))));
        for (size_t i = 0; i < games.size(); ++i) {
            const GameRecord& record = games[i].record;
            PyRef history = history_list(record);
            PyRef payoff = payoff_list(record);
            PyRef body;
            if (state.kind == EngineKind::SelfPlay) {
                PyRef policies = policy_lists(record);
                body = PyRef::steal(checked(PyTuple_Pack(3, history.get(), policies.get(), payoff.get())));
            } else {
                body = PyRef::steal(checked(PyTuple_Pack(2, history.get(), payoff.get())));
            }
            PyRef number = PyRef::steal(checked(PyLong_FromUnsignedLongLong(games[i].number)));
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyTuple_Pack(2, number.get(), body.get())));
        }
        // Only now that every record is a Python object are they let go.
        engine.clear_finished();
        return list.release();
    });
}

// A count of at least `least`: an int, or an object with an index method.
bool read_count(PyObject* object, const char* name, uint64_t least, uint64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    PyRef bound = PyRef::steal(PyLong_FromUnsignedLongLong(least));
    if (!bound) return false;
    const int below = PyObject_RichCompareBool(index.get(), bound.get(), Py_LT);
    if (below < 0) return false;
    if (below) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %llu, not %R", name, static_cast<unsigned long long>(least),
                     index.get());
        return false;
    }
    out = PyLong_AsUnsignedLongLong(index.get());
    return !(out == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

bool read_leaves(PyObject* object, uint32_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    int overflow = 0;
    const long long leaves = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (leaves == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || leaves < 1 || leaves > static_cast<long long>(kMostLeavesPerGame)) {
        PyErr_Format(PyExc_ValueError, "leaves_per_game must be between 1 and %u, not %R",
                     static_cast<unsigned>(kMostLeavesPerGame), index.get());
        return false;
    }
    out = static_cast<uint32_t>(leaves);
    return true;
}

bool read_kind(PyObject* object, EngineKind& out) {
    if (object == nullptr) {
        out = EngineKind::SelfPlay;
        return true;
    }
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "kind must be a str, not '%s'", Py_TYPE(object)->tp_name);
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(object, "selfplay") == 0) {
        out = EngineKind::SelfPlay;
    } else if (PyUnicode_CompareWithASCIIString(object, "random") == 0) {
        out = EngineKind::Random;
    } else if (PyUnicode_CompareWithASCIIString(object, "match") == 0) {
        out = EngineKind::Match;
    } else {
        PyErr_Format(PyExc_ValueError, "kind must be 'selfplay', 'random' or 'match', not %R", object);
        return false;
    }
    return true;
}

// One seat of a seating: a network number (0 to 255), or the name of a
// reference player.
bool read_seat(PyObject* item, Py_ssize_t seating, uint64_t seat, Seat& out) {
    if (PyUnicode_Check(item)) {
        static constexpr std::pair<const char*, SeatPlayer> kNames[] = {
            {"random", SeatPlayer::Random}, {"greedy", SeatPlayer::Greedy}, {"lookahead", SeatPlayer::Lookahead}};
        for (const auto& [name, player] : kNames) {
            if (PyUnicode_CompareWithASCIIString(item, name) == 0) {
                out = Seat{player, 0};
                return true;
            }
        }
        PyErr_Format(PyExc_ValueError,
                     "seatings[%zd][%llu] must be a network number or 'random', 'greedy' or 'lookahead', not %R",
                     seating, static_cast<unsigned long long>(seat), item);
        return false;
    }
    PyRef index = PyRef::steal(PyNumber_Index(item));
    if (!index) return false;
    const long network = PyLong_AsLong(index.get());
    if (network == -1 && PyErr_Occurred()) return false;
    if (network < 0 || network > 255) {
        PyErr_Format(PyExc_ValueError, "network numbers must be between 0 and 255, not %ld", network);
        return false;
    }
    out = Seat{SeatPlayer::Network, static_cast<uint8_t>(network)};
    return true;
}

// A sequence of 4-sequences of seats; none means network 0 in every seat.
bool read_seatings(PyObject* object, EngineKind kind, std::vector<Seats>& out) {
    if (object == Py_None) {
        if (kind == EngineKind::Match) out.push_back(Seats{});
        return true;
    }
    if (kind != EngineKind::Match) {
        PyErr_SetString(PyExc_ValueError, "seatings are for kind 'match' only");
        return false;
    }
    constexpr const char* kShape = "seatings must be a sequence of 4-sequences of network numbers or player names";
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, kShape);
        return false;
    }
    PyRef seatings = PyRef::steal(PySequence_Fast(object, kShape));
    if (!seatings) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seatings.get());
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "seatings must hold one seating at least");
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seatings.get(), i);
        if (PyUnicode_Check(item) || PyBytes_Check(item)) {
            PyErr_SetString(PyExc_TypeError, kShape);
            return false;
        }
        PyRef seating = PyRef::steal(PySequence_Fast(item, kShape));
        if (!seating) return false;
        if (PySequence_Fast_GET_SIZE(seating.get()) != static_cast<Py_ssize_t>(polycorn::kPlayers)) {
            PyErr_Format(PyExc_ValueError, "every seating names 4 players, one per seat; seating %zd names %zd", i,
                         PySequence_Fast_GET_SIZE(seating.get()));
            return false;
        }
        Seats seats;
        for (uint64_t seat = 0; seat < polycorn::kPlayers; ++seat) {
            if (!read_seat(PySequence_Fast_GET_ITEM(seating.get(), seat), i, seat, seats[seat])) return false;
        }
        out.push_back(seats);
    }
    return true;
}

// A real number (an int, a float, or an object with a float method), kept as
// the 32-bit float the engine uses; the range is checked with the settings.
bool read_share(PyObject* object, float& out) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    // Beyond the largest float an infinity (a plain cast would be undefined); refused with the settings.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        out = value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
        out = static_cast<float>(value);
    }
    return true;
}

bool read_seed(PyObject* object, std::optional<uint64_t>& out) {
    if (object == Py_None) return true;
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return false;
    // Any int: its value modulo 2 ** 64.
    out = PyLong_AsUnsignedLongLongMask(index.get());
    return !(*out == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

PyObject* new_engine(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {
        "config",     "games",           "parallel",          "kind",       "seatings", "search", "seed",
        "first_game", "leaves_per_game", "full_search_share", "cheap_sims", nullptr};
    PyObject* config_object = nullptr;
    PyObject* games = nullptr;
    PyObject* parallel = nullptr;
    PyObject* kind = nullptr;
    PyObject* seatings = Py_None;
    PyObject* search = Py_None;
    PyObject* seed = Py_None;
    PyObject* first_game = nullptr;
    PyObject* leaves_per_game = nullptr;
    PyObject* full_search_share = Py_None;
    PyObject* cheap_sims = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOOOOO:SelfPlayEngine", const_cast<char**>(keywords),
                                     &config_object, &games, &parallel, &kind, &seatings, &search, &seed, &first_game,
                                     &leaves_per_game, &full_search_share, &cheap_sims)) {
        return nullptr;
    }
    return boundary([&]() -> PyObject* {
        EngineSettings settings;
        if (!read_kind(kind, settings.kind)) return nullptr;
        if (!read_count(games, "games", 0, settings.games)) return nullptr;
        if (!read_count(parallel, "parallel", 1, settings.parallel)) return nullptr;
        if (!read_seatings(seatings, settings.kind, settings.seatings)) return nullptr;
        if (search != Py_None) {
            const int truth = PyObject_IsTrue(search);
            if (truth < 0) return nullptr;
            settings.search = truth == 1 && settings.kind != EngineKind::SelfPlay;
        }
        if (!read_seed(seed, settings.seed)) return nullptr;
        if (first_game && !read_count(first_game, "first_game", 0, settings.first_game)) return nullptr;
        if (leaves_per_game && !read_leaves(leaves_per_game, settings.leaves_per_game)) return nullptr;
        if (settings.kind != EngineKind::SelfPlay && (full_search_share != Py_None || cheap_sims != Py_None)) {
            PyErr_SetString(PyExc_ValueError, "full_search_share and cheap_sims are for kind 'selfplay' only");
            return nullptr;
        }
        if (full_search_share != Py_None && !read_share(full_search_share, settings.cap.full_search_share)) {
            return nullptr;
        }
        if (cheap_sims != Py_None && !read_count(cheap_sims, "cheap_sims", 1, settings.cap.cheap_sims)) {
            return nullptr;
        }

        // Read as the three functions read it, with the same stop when it cannot be.
        auto config = read_config(config_object);
        if (auto* error = std::get_if<PyError>(&config)) {
            raise_fatal_stop("Configuration must be readable: " + error->debug());
            return nullptr;
        }
        settings.config = std::get<Config>(config);
        // Without a number, a quarter of the full search's simulations.
        if (cheap_sims == Py_None) settings.cap.cheap_sims = std::max<uint64_t>(1, settings.config.sims_per_move / 4);
        const uint64_t dim = settings.config.dim;
        if (dim < polycorn::kMinDim || dim > polycorn::kMaxDim) {
            PyErr_Format(PyExc_ValueError, "config.dim must be between %llu and %llu, not %llu",
                         static_cast<unsigned long long>(polycorn::kMinDim),
                         static_cast<unsigned long long>(polycorn::kMaxDim), static_cast<unsigned long long>(dim));
            return nullptr;
        }
        if (!polycorn::layout_numbered(settings.config.rep)) {
            PyErr_Format(PyExc_ValueError, "config.rep must be 1 or 2, not %llu",
                         static_cast<unsigned long long>(settings.config.rep));
            return nullptr;
        }
        // What would only fail at the first batch, or once memory runs out
        // half way through filling one, is refused now.
        if (auto why = unplayable_setting(settings)) {
            PyErr_SetString(PyExc_ValueError, why->c_str());
            return nullptr;
        }
        if (auto why = no_room_in_flight(settings, machine_memory_bytes())) {
            PyErr_SetString(PyExc_MemoryError, why->c_str());
            return nullptr;
        }

        PyRef self = PyRef::steal(type->tp_alloc(type, 0));
        if (!self) return nullptr;
        auto state = std::make_unique<EngineState>();
        state->kind = settings.kind;
        state->config = settings.config;
        state->engine = std::make_unique<Engine>(std::move(settings));
        reinterpret_cast<EngineObject*>(self.get())->state = state.release();
        return self.release();
    });
}

void dealloc_engine(PyObject* self) {
    delete reinterpret_cast<EngineObject*>(self)->state;
    Py_TYPE(self)->tp_free(self);
}

PyObject* counter(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* get_games(PyObject* self, void*) { return counter(state_of(self).engine->games()); }
PyObject* get_started(PyObject* self, void*) { return counter(state_of(self).started); }
PyObject* get_finished(PyObject* self, void*) { return counter(state_of(self).finished); }
PyObject* get_in_flight(PyObject* self, void*) {
    const EngineState& state = state_of(self);
    return counter(state.started - state.finished);
}
PyObject* get_evaluations(PyObject* self, void*) { return counter(state_of(self).evaluations); }
PyObject* get_done(PyObject* self, void*) {
    const EngineState& state = state_of(self);
    return PyBool_FromLong(state.finished == state.engine->games());
}
PyObject* get_dim(PyObject* self, void*) { return counter(state_of(self).config.dim); }
PyObject* get_rep(PyObject* self, void*) { return counter(state_of(self).config.rep); }
PyObject* get_networks(PyObject* self, void*) { return counter(state_of(self).engine->networks()); }

PyGetSetDef engine_attributes[] = {
    {"games", get_games, nullptr, "the number of games to play", nullptr},
    {"started", get_started, nullptr, "games started so far", nullptr},
    {"finished", get_finished, nullptr, "games finished so far", nullptr},
    {"in_flight", get_in_flight, nullptr, "games started and not finished", nullptr},
    {"evaluations", get_evaluations, nullptr, "positions answered so far", nullptr},
    {"done", get_done, nullptr, "every game is finished", nullptr},
    {"dim", get_dim, nullptr, "the board side", nullptr},
    {"rep", get_rep, nullptr, "the input layout: 1 (n, 5, dim, dim), 2 (n, dim, dim, 5)", nullptr},
    {"networks", get_networks, nullptr, "the number of networks that answer", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef engine_methods[] = {
    {"next_batch", next_batch, METH_NOARGS,
     "next_batch()\n--\n\n"
     "Advances every game in flight until each needs an evaluation and returns (planes, networks): uint8\n"
     "buffers of shape (n, 5, dim, dim) (rep 1) or (n, dim, dim, 5) (rep 2), and (n,) with the network of\n"
     "every row. n is 0 once every game is finished. Called again before submit, returns the same batch."},
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(submit)), METH_VARARGS | METH_KEYWORDS,
     "submit(policy, values)\n--\n\n"
     "Answers the pending batch: float32 buffers of shape (n, dim * dim) policy logits and (n, 4) value logits\n"
     "(for the player to move and the next ones in seat order), or flat ones of as many values. Raises\n"
     "ValueError or TypeError, changing nothing, when they do not fit."},
    {"take_finished", take_finished, METH_NOARGS,
     "take_finished()\n--\n\n"
     "The games finished since the last call, as (game_number, record): (history, policies, payoff) for\n"
     "'selfplay', (history, payoff) for 'random' and 'match'."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject engine_type_object = [] {
    PyTypeObject type = new_type_object(
        "polycorn_self_play.SelfPlayEngine", sizeof(EngineObject), dealloc_engine,
        "SelfPlayEngine(config, games, parallel, kind='selfplay', seatings=None, search=None, seed=None, "
        "first_game=0, leaves_per_game=1, full_search_share=None, cheap_sims=None)\n--\n\n"
        "Plays `games` games, `parallel` of them at once, and hands out the positions they need evaluated\n"
        "in batches. kind: 'selfplay' (training records, searched with noise), 'random' (network 0 at seat 0\n"
        "against three random players) or 'match' (seatings[g % len(seatings)] says who plays every seat of\n"
        "game g, seats 0 to 3 in turn order). A seat is a network number (an int, 0 to 255: its rows carry that\n"
        "number) or a reference player, which needs no rows: 'random' (a uniformly random legal tile for every\n"
        "square), 'greedy' (at the start of its turn, a placement of its largest legal piece with the most new\n"
        "own corner cells minus opponents' corner cells covered, equals drawn at random) or 'lookahead' (of\n"
        "greedy's best 30, the one after which its legal placements plus 10 per usable corner cell, minus the\n"
        "same of the opponents, are the most); both heuristics lay their placement one tile per action. Example: "
        "seatings=[(0, 'greedy', 'greedy',\n"
        "'greedy')]; networks is 1 + the largest network number, 0 when every seat is a reference player.\n"
        "search: for 'random' and 'match', the networks run the configuration's search (no noise, most\n"
        "visited tile) instead of playing the legal tile with the highest prior. seed: game g's generator\n"
        "(the reference players' draws, the ties) comes from (seed, first_game + g), so the same seed and the\n"
        "same answers give the same games, and a game numbered first_game + g in a run cut into several\n"
        "engines is the same game however the run was cut. leaves_per_game (1 to 64): every searching game\n"
        "hands out up to that many leaves per batch, each descent steered away from the others by a virtual\n"
        "loss, so that few games fill a large batch; a batch then holds up to parallel * leaves_per_game rows.\n"
        "full_search_share (default 1), cheap_sims (default config.sims_per_move // 4, at least 1): for\n"
        "'selfplay', each move past the sampled opening is searched in full with that probability and recorded\n"
        "as a policy target; the others get cheap_sims simulations without noise, and their policy entry holds\n"
        "the legal tiles at fraction 0.");
    type.tp_methods = engine_methods;
    type.tp_getset = engine_attributes;
    type.tp_new = new_engine;
    return type;
}();

}  // namespace

PyObject* engine_type() {
    if (!ready_batch_buffer_type()) return nullptr;
    if (PyType_Ready(&engine_type_object) < 0) return nullptr;
    return reinterpret_cast<PyObject*>(&engine_type_object);
}

}  // namespace self_play
