// Reading an Arrow table offered through Python's PyCapsule stream protocol
// (`__arrow_c_stream__`) into record batches. Runs with the interpreter lock held.
#pragma once

#include "sdk/py_binding.h"

#include "sdk/arrow_ingest.h"

namespace nyvalo::sdk {

// Reads the whole stream of `object` (schema and every batch, in stream order) and validates
// every batch. False with an exception set: ValueError "Expected an object with dunder
// __arrow_c_stream__" for an object without the protocol, ValueError with Arrow's text for a
// stream that fails or a batch that does not validate, or the producer's own exception.
bool read_arrow_stream(PyObject* object, arrow_ingest::Batches& out);

}  // namespace nyvalo::sdk
