/*
 * Implements the binding layer the header declares: turning C++ failures and messages into Python
 * exceptions, the atomic borrow flag that keeps conflicting calls out of one object, and matching
 * and converting call arguments. An entry first fills an out array, indexed by parameter, with
 * match_arguments or match_tuple_arguments, then converts each slot with a to_* function. Every
 * failure path leaves a Python exception set and answers false or nullptr.
 */
#include "sdk/py_binding.h"

#include <cstring>
#include <exception>
#include <limits>
#include <new>

namespace nyvalo::sdk {

namespace {

// Maps each ExceptionKind to its built-in Python class; the return after the switch covers a value
// outside the enumerators and falls back to RuntimeError.
PyObject* exception_type(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::kOsError:
      return PyExc_OSError;
    case ExceptionKind::kValueError:
      return PyExc_ValueError;
    case ExceptionKind::kRuntimeError:
      return PyExc_RuntimeError;
    case ExceptionKind::kTypeError:
      return PyExc_TypeError;
    case ExceptionKind::kMemoryError:
      return PyExc_MemoryError;
  }
  return PyExc_RuntimeError;
}

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

PyObject* text_to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// When making the message str fails, no exception of `kind` is set, and the error from that
// failure stays as the one raised.
PyObject* raise(ExceptionKind kind, std::string_view message) {
  PyRef text = PyRef::steal(text_to_str(message));
  if (text) PyErr_SetObject(exception_type(kind), text.get());
  return nullptr;
}

PyObject* raise(const base::Failure& failure, Call call) {
  return raise(exception_for(call, failure.kind), failure.message);
}

// Rethrows the exception being handled so the catch clauses can tell its type; std::bad_alloc
// becomes MemoryError whatever `kind` says.
void raise_current_exception(ExceptionKind kind) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise(kind, e.what());
  } catch (...) {
    raise(kind, "unknown failure");
  }
  // Making the exception's text may itself have failed for want of memory.
  if (!PyErr_Occurred()) PyErr_NoMemory();
}

PyObject* raise_overflow(std::string_view message) {
  PyRef text = PyRef::steal(text_to_str(message));
  if (text) PyErr_SetObject(PyExc_OverflowError, text.get());
  return nullptr;
}

// ---- borrow flag -----------------------------------------------------------------------------

bool Borrow::take(BorrowFlag& flag, Mode mode) {
  // Exclusive: only a free flag (0) may become -1. With state 2 (two shared calls inside), the
  // exchange fails and the call raises at once instead of waiting.
  if (mode == Mode::kExclusive) {
    int64_t expected = 0;
    if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      raise(ExceptionKind::kRuntimeError, "Already borrowed");
      return false;
    }
  } else {
    // Shared: retries the increment until it lands, because another thread may change the count
    // between the load and the exchange. compare_exchange_weak reloads `current` on failure, so a
    // -1 seen on a retry is refused too. From 2 this leaves 3.
    int64_t current = flag.state.load(std::memory_order_relaxed);
    do {
      if (current == -1) {
        raise(ExceptionKind::kRuntimeError, "Already mutably borrowed");
        return false;
      }
    } while (!flag.state.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
  }
  flag_ = &flag;
  mode_ = mode;
  return true;
}

void Borrow::give_back() {
  // Makes a second call a no-op, including the destructor's call after an explicit give_back or
  // after a failed take, which never recorded a flag.
  if (flag_ == nullptr) return;
  if (mode_ == Mode::kExclusive) {
    flag_->state.store(0, std::memory_order_release);
  } else {
    flag_->state.fetch_sub(1, std::memory_order_release);
  }
  flag_ = nullptr;
}

void yield_gil() { WithoutGil released; }

// ---- arguments -------------------------------------------------------------------------------

namespace {

// Index of the parameter named by the str `key`, or -1.
int parameter_index(const Signature& signature, PyObject* key) {
  // A key that cannot be encoded as UTF-8 cannot name any parameter, so its error is cleared and
  // the caller reports an invalid keyword.
  Py_ssize_t size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(key, &size);
  if (name == nullptr) {
    PyErr_Clear();
    return -1;
  }
  for (int i = 0; i < signature.count; ++i) {
    // Comparing lengths first keeps a prefix from matching, e.g. key 'lim' against parameter
    // 'limit'.
    if (std::strlen(signature.names[i]) == static_cast<size_t>(size) &&
        std::memcmp(signature.names[i], name, static_cast<size_t>(size)) == 0) {
      return i;
    }
  }
  return -1;
}

bool check_positional_count(const Signature& signature, Py_ssize_t nargs) {
  if (nargs <= signature.count) return true;
  // Example: count 3, required 1, four given: "f() takes at most 3 positional arguments (4
  // given)"; with required 3 it says "exactly".
  if (signature.count == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", signature.function);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %d positional argument%s (%zd given)",
                 signature.function, signature.required < signature.count ? "at most" : "exactly",
                 signature.count, signature.count == 1 ? "" : "s", nargs);
  }
  return false;
}

// Places one keyword argument; false with TypeError set on an unknown or repeated name.
bool place_keyword(const Signature& signature, PyObject* key, PyObject* value, Py_ssize_t nargs,
                   PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  const int index = parameter_index(signature, key);
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key,
                 signature.function);
    return false;
  }
  // A slot already filled, by position (index < nargs) or by an earlier keyword, is refused rather
  // than overwritten.
  if (index < nargs || out[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)",
                 signature.function, signature.names[index], index + 1);
    return false;
  }
  out[index] = value;
  return true;
}

bool check_required(const Signature& signature, PyObject** out) {
  for (int i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)",
                   signature.function, signature.names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  // Clearing every slot first lets place_keyword detect a repeat, and leaves optional parameters
  // that were not given as nullptr.
  for (int i = 0; i < signature.count; ++i) out[i] = nullptr;
  if (!check_positional_count(signature, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // In the vectorcall layout, keyword values follow the positional ones, so the k-th name's
      // value is args[nargs + k]. Example: names {a, b, c} and the call f(1, c=3) give out = [1,
      // nullptr, 3].
      if (!place_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out)) {
        return false;
      }
    }
  }
  return check_required(signature, out);
}

bool match_tuple_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                           PyObject** out) {
  for (int i = 0; i < signature.count; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!check_positional_count(signature, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(signature, key, value, nargs, out)) return false;
    }
  }
  return check_required(signature, out);
}

PyObject* raise_wrong_type(ArgName arg, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.50s", arg.function,
               arg.name, expected, type_name(got));
  return nullptr;
}

// Keeps the exact UTF-8 length, so an embedded NUL survives; a str holding lone surrogates cannot
// be encoded and fails with the encoder's exception.
bool to_text(ArgName arg, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(arg, "str", value);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool to_bool(ArgName arg, PyObject* value, bool& out) {
  if (!PyBool_Check(value)) {
    raise_wrong_type(arg, "bool", value);
    return false;
  }
  out = value == Py_True;
  return true;
}

namespace {

// An unsigned int of at most `max`, through the value's __index__.
bool to_unsigned(ArgName arg, PyObject* value, uint64_t max, const char* range, uint64_t& out) {
  if (!PyIndex_Check(value)) {
    raise_wrong_type(arg, "int", value);
    return false;
  }
  PyRef number = PyRef::steal(PyNumber_Index(value));
  if (!number) return false;
  const unsigned long long n = PyLong_AsUnsignedLongLong(number.get());
  // Failure shows as the all-ones value with an error set, so 2^64-1 itself is still accepted.
  // Negatives and values past 64 bits raise OverflowError, which is replaced below by a message
  // naming the argument.
  const bool overflow = n == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (overflow && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // Example for to_u32: 4294967296 exceeds max, and -1 overflowed; both give "f() argument 'x' is
  // out of range for an unsigned 32-bit int".
  if (overflow || n > max) {
    PyErr_Clear();
    raise_overflow(std::string(arg.function) + "() argument '" + arg.name +
                   "' is out of range for " + range);
    return false;
  }
  out = n;
  return true;
}

}  // namespace

bool to_u32(ArgName arg, PyObject* value, uint32_t& out) {
  uint64_t n = 0;
  if (!to_unsigned(arg, value, std::numeric_limits<uint32_t>::max(), "an unsigned 32-bit int", n)) {
    return false;
  }
  out = static_cast<uint32_t>(n);
  return true;
}

bool to_u64(ArgName arg, PyObject* value, uint64_t& out) {
  // The cap is the whole range, so only CPython's own overflow check can refuse a value here.
  return to_unsigned(arg, value, std::numeric_limits<uint64_t>::max(), "an unsigned 64-bit int",
                     out);
}

bool to_float(ArgName arg, PyObject* value, float& out) {
  // PyFloat_AsDouble takes floats and objects with __float__ or __index__, ints included. Only its
  // TypeError is rewritten to name the argument; other errors, such as OverflowError for a huge
  // int, stay set.
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    raise_wrong_type(arg, "a number", value);
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

}  // namespace nyvalo::sdk
