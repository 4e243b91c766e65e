// Conversions of Python values into the engine's records: number lists (with a fast path for
// contiguous float buffers), maps of str to number, and the text of a metadata value. Run with
// the interpreter lock held.
#pragma once

#include "sdk/py_binding.h"

#include <string>
#include <utility>
#include <vector>

namespace nyvalo::sdk {

// Outcome of a conversion that may refuse a value of the wrong kind without failing.
enum class Converted : uint8_t {
  kYes,        // `out` holds the value
  kWrongKind,  // the value is not of the accepted kind; no exception is set
  kFailed,     // the interpreter failed (an exception is set)
};

// Any sequence of numbers except a str, each narrowed to a 32-bit float. A contiguous
// one-dimensional buffer of 32- or 64-bit floats is read directly.
Converted float_list(PyObject* value, std::vector<float>& out);
// A dict (or subclass) of str keys to numbers, in the dict's order.
Converted float_map(PyObject* value, std::vector<std::pair<std::string, float>>& out);
// Any sequence of str except a str.
Converted text_list(PyObject* value, std::vector<std::string>& out);

// The text a Python value stores as metadata: a str unchanged; an int, bool or other object
// with __index__ as its exact decimal text; another value with a float value as its shortest
// round-trip decimal without exponent ("NaN", "inf", "-inf"). Answers kWrongKind for any other
// value (no entry is added).
Converted metadata_text(PyObject* value, std::string& out);

}  // namespace nyvalo::sdk
