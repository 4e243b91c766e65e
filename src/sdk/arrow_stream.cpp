#include "sdk/arrow_stream.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

namespace nyvalo::sdk {

bool read_arrow_stream(PyObject* object, arrow_ingest::Batches& out) {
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
    raise(ExceptionKind::kValueError, reader.status().ToString());
    return false;
  }
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status status = (*reader)->ReadNext(&batch);
    if (!status.ok()) {
      out.clear();
      raise(ExceptionKind::kValueError, status.ToString());
      return false;
    }
    if (batch == nullptr) break;
    out.push_back(std::move(batch));
  }
  if (Status valid = arrow_ingest::validate_batches(out); !valid) {
    out.clear();
    raise(ExceptionKind::kValueError, valid.error());
    return false;
  }
  return true;
}

}  // namespace nyvalo::sdk
