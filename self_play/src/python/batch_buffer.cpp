/*
 * Implements a Python object that owns one block of bytes and lends it out through the buffer
 * protocol. The type must be readied before the first buffer is created. Capacity is fixed at
 * creation, while the shape can be set again for each batch, which lets one allocation serve
 * batches of different sizes. Views point straight at the object's bytes, shape and strides, so
 * reshaping while a view is out would change what its holder sees.
 */
#include "batch_buffer.h"

#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "type_object.h"

namespace self_play {

namespace {

constexpr int kMaxDims = 4;

struct BatchBuffer {
    PyObject ob_base;  // what PyObject_HEAD declares
    uint8_t* data;
    uint64_t capacity;
    int ndim;
    Py_ssize_t shape[kMaxDims];
    Py_ssize_t strides[kMaxDims];
};

BatchBuffer* as_buffer(PyObject* object) { return reinterpret_cast<BatchBuffer*>(object); }

Py_ssize_t byte_count(const BatchBuffer& buffer) {
    Py_ssize_t bytes = 1;
    for (int i = 0; i < buffer.ndim; ++i) bytes *= buffer.shape[i];
    return bytes;
}

// Writable, so that consumers which want writable memory (torch.frombuffer)
// take it without complaint; the engine never reads a batch back.
int get_buffer(PyObject* self, Py_buffer* view, int flags) {
    BatchBuffer& buffer = *as_buffer(self);
    // The view owns this reference, which keeps the bytes alive for as long as a consumer holds
    // the view.
    Py_INCREF(self);
    view->obj = self;
    view->buf = buffer.data;
    view->len = byte_count(buffer);
    view->readonly = 0;
    view->itemsize = 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
    // A consumer that did not ask for a shape gets the same bytes as one flat run of len bytes.
    const bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
    view->ndim = shaped ? buffer.ndim : 1;
    view->shape = shaped ? buffer.shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? buffer.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void dealloc(PyObject* self) {
    // data is null when the allocation in new_batch_buffer failed, and free accepts that.
    std::free(as_buffer(self)->data);
    Py_TYPE(self)->tp_free(self);
}

// No release hook is needed, since get_buffer allocates nothing per view.
PyBufferProcs buffer_procs = {get_buffer, nullptr};

PyTypeObject buffer_type = [] {
    PyTypeObject type = new_type_object("polycorn_self_play.BatchBuffer", sizeof(BatchBuffer), dealloc,
                                        "Bytes of one batch, read through the buffer protocol (uint8, C-contiguous).");
    type.tp_as_buffer = &buffer_procs;
    return type;
}();

}  // namespace

bool ready_batch_buffer_type() { return PyType_Ready(&buffer_type) == 0; }

PyRef new_batch_buffer(uint64_t capacity) {
    PyRef object = PyRef::steal(buffer_type.tp_alloc(&buffer_type, 0));
    if (!object) return object;
    BatchBuffer& buffer = *as_buffer(object.get());
    // Zeroed pages from the system, touched only as rows are written: room
    // for many games in flight costs little while few of them are.
    buffer.data = static_cast<uint8_t*>(std::calloc(capacity == 0 ? 1 : capacity, 1));
    // At least one byte is requested even for capacity 0, so null here means that memory ran out.
    // The returning object frees itself.
    if (buffer.data == nullptr) {
        PyErr_NoMemory();
        return PyRef();
    }
    // Must be set before the shaping below, which checks the shape against it.
    buffer.capacity = capacity;
    shape_batch_buffer(object.get(), {capacity});
    return object;
}

uint8_t* batch_buffer_data(PyObject* buffer) { return as_buffer(buffer)->data; }

void shape_batch_buffer(PyObject* object, std::initializer_list<uint64_t> shape) {
    BatchBuffer& buffer = *as_buffer(object);
    if (shape.size() == 0 || shape.size() > kMaxDims) stop("A batch buffer has one to four dimensions");
    uint64_t bytes = 1;
    for (uint64_t extent : shape) bytes *= extent;
    if (bytes > buffer.capacity) stop("A batch does not fit its buffer");
    buffer.ndim = static_cast<int>(shape.size());
    int i = 0;
    for (uint64_t extent : shape) buffer.shape[i++] = static_cast<Py_ssize_t>(extent);
    // Strides grow from the last dimension outwards: shape 2, 5, 3, 3 gives 45, 9, 3, 1.
    Py_ssize_t stride = 1;
    for (int k = buffer.ndim - 1; k >= 0; --k) {
        buffer.strides[k] = stride;
        stride *= buffer.shape[k];
    }
}

}  // namespace self_play
