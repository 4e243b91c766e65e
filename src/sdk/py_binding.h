// The module's own thin layer over the CPython C API: owned references, exceptions, the
// per-object borrow flag, releasing the interpreter lock, and matching call arguments to
// parameters. Every function here runs with the interpreter lock held unless it says otherwise;
// a function answering false or nullptr has set a Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sdk/call_exceptions.h"
#include "sdk/engine_api.h"

namespace nyvalo::sdk {

// One strong reference to a Python object (or none), released when the holder goes away.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed: the call that made it failed).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---- exceptions ------------------------------------------------------------------------------

// Sets the exception of `kind` with `message` made into a str (bytes that are not UTF-8 are
// replaced). Answers nullptr so callers can `return raise(...)`.
PyObject* raise(ExceptionKind kind, std::string_view message);
// Sets the exception `call` raises for `failure` (sdk/call_exceptions.h) with its message.
PyObject* raise(const base::Failure& failure, Call call);
// Sets the exception of the C++ exception being handled (call only inside a catch block):
// MemoryError for std::bad_alloc, else `kind` with the exception's text.
void raise_current_exception(ExceptionKind kind);
PyObject* raise_overflow(std::string_view message);
// A str made from UTF-8 bytes, bytes that are not UTF-8 replaced.
PyObject* text_to_str(std::string_view text);

// ---- borrow flag -----------------------------------------------------------------------------

// Who is inside an object's methods: 0 free, n > 0 shared by n calls, -1 held by one exclusive
// call. Lives in the object it guards.
struct BorrowFlag {
  std::atomic<int64_t> state{0};
};

// One borrow of a flag, given back when the guard goes away. A call that cannot take its
// borrow fails at once: exclusive "Already borrowed", shared "Already mutably borrowed".
class Borrow {
 public:
  enum class Mode : uint8_t { kShared, kExclusive };

  // Answers false with RuntimeError set when the flag is taken in a conflicting way.
  bool take(BorrowFlag& flag, Mode mode);
  void give_back();
  ~Borrow() { give_back(); }

 private:
  BorrowFlag* flag_ = nullptr;
  Mode mode_ = Mode::kShared;
};

// Releases the interpreter lock for the guard's lifetime. Nothing may touch a Python object
// meanwhile.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;
  ~WithoutGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Runs `call` with the interpreter lock released and answers what it answers.
template <class Call>
auto run_without_gil(Call&& call) {
  WithoutGil released;
  return call();
}

// Gives the interpreter lock up and takes it back at once, so other threads may run.
void yield_gil();

// ---- arguments -------------------------------------------------------------------------------

// Parameters of one callable: its name (for messages), the names of its parameters in order
// and how many of the leading ones are required. Every parameter is positional-or-keyword.
struct Signature {
  const char* function;
  const char* const* names;
  int count;
  int required;
};

// Matches a vectorcall argument list to the parameters: `out[i]` is the borrowed argument of
// parameter i, or nullptr when it was not given. TypeError for too many positional arguments,
// a missing required one, an unknown keyword or one given twice.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);
// The same for a tuple and a keyword dict (type constructors).
bool match_tuple_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                           PyObject** out);

// Names one argument in conversion errors: "{function}() argument '{name}'".
struct ArgName {
  const char* function;
  const char* name;
};

PyObject* raise_wrong_type(ArgName arg, const char* expected, PyObject* got);

// Conversions of one argument. Each answers false with an exception set when the value has the
// wrong kind: TypeError naming the argument, OverflowError for an int out of range.
bool to_text(ArgName arg, PyObject* value, std::string& out);
bool to_bool(ArgName arg, PyObject* value, bool& out);
bool to_u32(ArgName arg, PyObject* value, uint32_t& out);
bool to_u64(ArgName arg, PyObject* value, uint64_t& out);
bool to_float(ArgName arg, PyObject* value, float& out);


// ---- entries -------------------------------------------------------------------------------

// One entry of the module (a method, a type slot, a getter), run so that no C++ exception leaves
// it: an exception that reaches it becomes the Python exception raise_current_exception makes,
// and the entry answers its failure value (nullptr, or -1). Every entry the interpreter calls is
// registered through NYVALO_ENTRY.
template <auto Entry, ExceptionKind Kind>
struct GuardedEntry;

template <class R, class... Args, R (*Entry)(Args...), ExceptionKind Kind>
struct GuardedEntry<Entry, Kind> {
  static R call(Args... args) noexcept {
    try {
      return Entry(args...);
    } catch (...) {
      if constexpr (std::is_void_v<R>) {
        // A destructor slot has no caller to raise to.
        raise_current_exception(Kind);
        PyErr_WriteUnraisable(nullptr);
      } else {
        raise_current_exception(Kind);
        if constexpr (std::is_pointer_v<R>) {
          return nullptr;
        } else {
          return R(-1);
        }
      }
    }
  }
};

}  // namespace nyvalo::sdk

// The guarded form of entry `f`, whose C++ exceptions other than std::bad_alloc become
// ExceptionKind::`kind`.
#define NYVALO_ENTRY(f, kind) (&::nyvalo::sdk::GuardedEntry<f, ::nyvalo::sdk::ExceptionKind::kind>::call)
// A METH_FASTCALL | METH_KEYWORDS entry as the method table's function pointer.
#define NYVALO_FASTCALL(f, kind) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(NYVALO_ENTRY(f, kind)))
// Any other entry as the void pointer of a type slot or the PyCFunction of a table.
#define NYVALO_SLOT(f, kind) reinterpret_cast<void*>(NYVALO_ENTRY(f, kind))
// A METH_NOARGS entry.
#define NYVALO_METHOD(f, kind) NYVALO_ENTRY(f, kind)
// A getter of a PyGetSetDef table.
#define NYVALO_GETTER(f) NYVALO_ENTRY(f, kRuntimeError)
