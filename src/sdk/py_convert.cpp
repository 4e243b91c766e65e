/*
 * Converts Python argument values into C++ vectors and strings and answers with a three-way
 * Converted. kYes means `out` is filled; kWrongKind leaves no exception set, so the caller can try
 * another form or report its own error; kFailed leaves the Python exception set. float_list tries
 * a typed buffer before reading items one by one, and has_float_value screens values before
 * PyFloat_AsDouble, so a non-number counts as the wrong kind rather than raising.
 */
#include "sdk/py_convert.h"

#include <charconv>
#include <cstring>

#include "base/json_number.h"

namespace nyvalo::sdk {

namespace {

// Clears a TypeError or ValueError raised while converting (the value is of the wrong kind);
// any other exception stays set.
Converted wrong_kind_or_failed() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return Converted::kWrongKind;
  }
  return Converted::kFailed;
}

bool has_float_value(PyObject* value) {
  const PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  // Numbers with nb_float or nb_index, such as int and bool, pass; str and None do not, so they
  // are turned away without raising.
  return PyFloat_Check(value) || (number != nullptr && (number->nb_float || number->nb_index));
}

// Reads a one-dimensional contiguous buffer of f32 or f64; false when the value offers none.
bool float_buffer(PyObject* value, std::vector<float>& out) {
  if (!PyObject_CheckBuffer(value)) return false;
  Py_buffer view;
  // An exporter that cannot give a C-contiguous view with its format fails here; the error is
  // cleared, and float_list falls back to reading items.
  if (PyObject_GetBuffer(value, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  // A missing format means unsigned bytes, which matches neither branch; a leading '@', '=' or '<'
  // is skipped so that 'f' and 'd' compare plainly.
  const char* format = view.format == nullptr ? "B" : view.format;
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  bool read = false;
  if (view.ndim == 1 && std::strcmp(format, "f") == 0 && view.itemsize == 4) {
    const auto* data = static_cast<const float*>(view.buf);
    // view.len counts bytes: an array of two f32 values has len 8 and yields two floats.
    out.assign(data, data + view.len / 4);
    read = true;
  } else if (view.ndim == 1 && std::strcmp(format, "d") == 0 && view.itemsize == 8) {
    const auto* data = static_cast<const double*>(view.buf);
    const size_t n = static_cast<size_t>(view.len / 8);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(data[i]);
    read = true;
  }
  PyBuffer_Release(&view);
  return read;
}

}  // namespace

Converted float_list(PyObject* value, std::vector<float>& out) {
  // A str is itself a sequence of one-character strs, so it is rejected first; a float buffer,
  // when present, takes the place of the item walk.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return Converted::kWrongKind;
  if (float_buffer(value, out)) return Converted::kYes;
  // PySequence_Fast gives a list or tuple whose item array stays valid while `items` holds it.
  PyRef items = PyRef::steal(PySequence_Fast(value, "not a sequence"));
  if (!items) return wrong_kind_or_failed();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A non-number ends the walk with kWrongKind; `out` keeps the items read before it.
    if (!has_float_value(item[i])) return Converted::kWrongKind;
    const double d = PyFloat_AsDouble(item[i]);
    if (d == -1.0 && PyErr_Occurred()) return wrong_kind_or_failed();
    out.push_back(static_cast<float>(d));
  }
  return Converted::kYes;
}

Converted float_map(PyObject* value, std::vector<std::pair<std::string, float>>& out) {
  if (!PyDict_Check(value)) return Converted::kWrongKind;
  out.clear();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* number = nullptr;
  while (PyDict_Next(value, &pos, &key, &number)) {
    if (!PyUnicode_Check(key) || !has_float_value(number)) return Converted::kWrongKind;
    // Extra references keep the key and value alive while they are converted, since __float__ on
    // the value can run arbitrary Python code.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_number = PyRef::borrow(number);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return Converted::kFailed;
    std::string name(text, static_cast<size_t>(size));
    const double d = PyFloat_AsDouble(number);
    if (d == -1.0 && PyErr_Occurred()) return wrong_kind_or_failed();
    out.emplace_back(std::move(name), static_cast<float>(d));
  }
  return Converted::kYes;
}

Converted text_list(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return Converted::kWrongKind;
  PyRef items = PyRef::steal(PySequence_Fast(value, "not a sequence"));
  if (!items) return wrong_kind_or_failed();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // bytes is a sequence of ints, so it stops here at its first item; an empty sequence answers
    // kYes with an empty `out`.
    if (!PyUnicode_Check(item[i])) return Converted::kWrongKind;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item[i], &size);
    if (text == nullptr) return Converted::kFailed;
    out.emplace_back(text, static_cast<size_t>(size));
  }
  return Converted::kYes;
}

Converted metadata_text(PyObject* value, std::string& out) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return Converted::kFailed;
    out.assign(text, static_cast<size_t>(size));
    return Converted::kYes;
  }
  // The index check comes before the float check, so ints and bools take the exact decimal path:
  // True becomes "1", -5 becomes "-5".
  if (PyIndex_Check(value)) {
    PyRef number = PyRef::steal(PyNumber_Index(value));  // an exact int, also for bool
    if (!number) return Converted::kFailed;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    // An overflow is reported through `overflow`, not as an error, so -1 with an error set is a
    // real failure.
    if (n == -1 && PyErr_Occurred()) return Converted::kFailed;
    if (overflow == 0) {
      // 24 chars hold the longest value, -9223372036854775808 (20 chars), so to_chars cannot run
      // out of room.
      char buf[24];
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
      (void)ec;
      out.assign(buf, end);
      return Converted::kYes;
    }
    // Beyond 64 bits: the exact decimal text, never the nearest float's.
    PyRef text = PyRef::steal(PyObject_Str(number.get()));
    // Example: 2**64 gives "18446744073709551616".
    if (!text) return Converted::kFailed;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return Converted::kFailed;
    out.assign(data, static_cast<size_t>(size));
    return Converted::kYes;
  }
  if (has_float_value(value)) {
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return Converted::kFailed;
    // Any other number, such as a float, becomes the text base::json::plain_f64_text makes from
    // its double value.
    out = base::json::plain_f64_text(d);
    return Converted::kYes;
  }
  return Converted::kWrongKind;
}

}  // namespace nyvalo::sdk
