#include "sdk/arrow_stream.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

namespace nyvalo::sdk {

namespace {

// A stream that cannot be read is malformed input, unless it ran out of memory.
ExceptionKind stream_exception(const arrow::Status& status) {
  return status.IsOutOfMemory() ? ExceptionKind::kMemoryError : ExceptionKind::kValueError;
}

}  // namespace

bool read_arrow_stream(PyObject* object, ArrowBatches& out) {
  out.clear();
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__arrow_c_stream__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    raise(ExceptionKind::kValueError, "Expected an object with dunder __arrow_c_stream__");
    return false;
  }
  PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!capsule) return false;
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return false;
  // The import moves the stream out of the capsule, whose destructor then has nothing to free.
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) {
    raise(stream_exception(reader.status()), reader.status().ToString());
    return false;
  }
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = (*reader)->ReadNext(&batch);
    if (!status.ok()) {
      out.clear();
      raise(stream_exception(status), status.ToString());
      return false;
    }
    if (batch == nullptr) break;
    out.push_back(std::move(batch));
  }
  for (const auto& batch : out) {
    if (const arrow::Status valid = batch->ValidateFull(); !valid.ok()) {
      out.clear();
      raise(ExceptionKind::kValueError, valid.ToString());
      return false;
    }
  }
  return true;
}

}  // namespace nyvalo::sdk
