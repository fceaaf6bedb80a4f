#pragma once
// A block of bytes that Python reads through the buffer protocol as a uint8
// array of a given shape, without a copy: the positions of a batch and the
// network of every row.

#include <cstdint>
#include <initializer_list>

#include "py_ref.h"

namespace self_play {

// Readies the type once per process; false, with the error set, when that fails.
bool ready_batch_buffer_type();

// A buffer with room for capacity bytes (zeroed), shaped as capacity bytes
// in one dimension; null with MemoryError set when there is no room.
PyRef new_batch_buffer(uint64_t capacity);
uint8_t* batch_buffer_data(PyObject* buffer);
// The shape consumers see from now on (C-contiguous, at most four
// dimensions, within the capacity). Only for a buffer nobody else holds.
void shape_batch_buffer(PyObject* buffer, std::initializer_list<uint64_t> shape);

}  // namespace self_play
