// Reading an Arrow table offered through Python's PyCapsule stream protocol
// (`__arrow_c_stream__`) into record batches, handed as they are to the engine's conversion
// (engine/persist/arrow_batch.h) in both modes of `Table.add_arrow`. Runs with the interpreter lock
// held.
#pragma once

#include "sdk/py_binding.h"

#include <memory>
#include <vector>

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace nyvalo::sdk {

using ArrowBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Reads the whole stream of `object` (schema and every batch, in stream order) and validates
// every batch (Arrow's full validation: offsets, bounds, UTF-8 of string arrays). False with an
// exception set: ValueError "Expected an object with dunder __arrow_c_stream__" for an object
// without the protocol, ValueError with Arrow's text for a stream that fails or a batch that does
// not validate, or the producer's own exception.
bool read_arrow_stream(PyObject* object, ArrowBatches& out);

}  // namespace nyvalo::sdk
