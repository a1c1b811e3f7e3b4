/*
 * Creates the module's Python exception classes on demand and turns native errors into instances
 * of them. An Error's kind picks a class from one table, its text becomes the message and its
 * retryable flag an attribute; the raise functions then set that instance as the pending error and
 * return null, so a caller can return their result directly. Two further classes stand for
 * unexpected failures and lie outside the TovikError family. Class pointers are cached in globals
 * without a lock of their own, so callers must hold the interpreter lock.
 */
#include "exceptions.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "rt/refusal_error.hpp"

namespace tovik::py {
namespace {

constexpr const char* kTovikErrorDoc =
    "Base class for all Tovik errors. Every raised instance carries a `retryable: bool` attribute.";

// The one table from error kind to exception class, in the order the module lists them.
constexpr ErrorClass kErrorClasses[] = {
    {ErrorKind::NotFound, "NotFoundError"},      {ErrorKind::Invalid, "InvalidError"},
    {ErrorKind::Limit, "LimitError"},            {ErrorKind::Precondition, "PreconditionError"},
    {ErrorKind::Unavailable, "UnavailableError"}, {ErrorKind::Config, "ConfigError"},
    {ErrorKind::Backend, "BackendError"},
};

// Filled once, never released; serialised by the interpreter lock.
PyObject* g_tovik_error = nullptr;
// Runs parallel to kErrorClasses: cell i holds the class of table entry i, null until first
// needed.
PyObject* g_error_classes[std::size(kErrorClasses)] = {};
PyObject* g_native_panic = nullptr;
PyObject* g_operation_panic = nullptr;

// Drops the interpreter's own error, so that the panic is the one the caller sees.
PyObject* class_creation_failed() {
  PyErr_Clear();
  return raise_native_panic("Failed to initialize new exception type.");
}

}  // namespace

PyObject* native_panic_type() {
  if (!g_native_panic) {
    // A BaseException subclass so that `except Exception` does not swallow a bug.
    g_native_panic = PyErr_NewExceptionWithDoc("toviklib.NativePanic",
                                               "A native part of toviklib failed unexpectedly.",
                                               PyExc_BaseException, nullptr);
    // This failure cannot go through class_creation_failed, which raises this very class and would
    // recurse without end. With nothing left to raise, the process prints the cause and stops.
    if (!g_native_panic) {
      PyErr_Print();
      std::fputs("toviklib: cannot create its panic exception class\n", stderr);
      std::abort();
    }
  }
  return g_native_panic;
}

PyObject* operation_panic_type() {
  if (!g_operation_panic) {
    g_operation_panic = PyErr_NewExceptionWithDoc(
        "toviklib.OperationPanic", "A native operation failed unexpectedly (a bug, not a product error).",
        PyExc_Exception, nullptr);
    if (!g_operation_panic) return class_creation_failed();
  }
  return g_operation_panic;
}

PyObject* raise_native_panic(std::string_view message) {
  PyObject* type = native_panic_type();
  PyRef text = PyRef::steal(new_str(message));
  // If the text could not be made, the interpreter's own error stays pending, so null still comes
  // with an error set.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// Returns the instance without raising it, for callers that put it on a future. An empty message
// gives "native operation panicked: unknown error".
PyObject* new_operation_panic(std::string_view message) {
  PyObject* type = operation_panic_type();
  if (!type) return nullptr;
  // Joined by the interpreter: this runs where C++ memory may be gone (an outcome built on the loop).
  PyRef prefix = PyRef::steal(PyUnicode_FromString("native operation panicked: "));
  PyRef tail = PyRef::steal(new_str(message.empty() ? std::string_view("unknown error") : message));
  PyRef str = PyRef::steal(prefix && tail ? PyUnicode_Concat(prefix.get(), tail.get()) : nullptr);
  if (!str) return nullptr;
  return PyObject_CallFunctionObjArgs(type, str.get(), nullptr);
}

std::span<const ErrorClass> error_classes() { return kErrorClasses; }

PyObject* tovik_error_type() {
  if (!g_tovik_error) {
    g_tovik_error = PyErr_NewExceptionWithDoc("toviklib.TovikError", kTovikErrorDoc, PyExc_Exception, nullptr);
    if (!g_tovik_error) return class_creation_failed();
  }
  return g_tovik_error;
}

PyObject* error_type(ErrorKind kind) {
  for (std::size_t i = 0; i < std::size(kErrorClasses); ++i) {
    if (kErrorClasses[i].kind != kind) continue;
    PyObject*& cell = g_error_classes[i];
    if (!cell) {
      // The base has to exist before its subclass; a null here already has the panic set.
      PyObject* base = tovik_error_type();
      if (!base) return nullptr;
      const std::string qualified = std::string("toviklib.") + kErrorClasses[i].name;
      cell = PyErr_NewExceptionWithDoc(qualified.c_str(), nullptr, base, nullptr);
      if (!cell) return class_creation_failed();
    }
    return cell;
  }
  // Reached only by a kind absent from the table, so a new ErrorKind needs an entry there.
  return raise_native_panic("unknown error kind");
}

PyObject* to_py_err(Error error) {
  const std::string text = error.to_string();
  const bool retryable = error.retryable();
  PyObject* type = error_type(error.kind());
  if (!type) return nullptr;
  PyRef message = PyRef::steal(new_str(text));
  if (!message) return nullptr;
  PyObject* instance = PyObject_CallFunctionObjArgs(type, message.get(), nullptr);
  if (!instance) return nullptr;
  // The instance is still usable without the attribute. The error is cleared because returning an
  // object while an error is pending breaks the interpreter's calling rule.
  if (PyObject_SetAttrString(instance, "retryable", retryable ? Py_True : Py_False) != 0) PyErr_Clear();
  return instance;
}

// Tries the full conversion first, which builds C++ strings and may throw again. Only a C++
// exception leads to the fallback; a null from to_py_err is returned as it is.
PyObject* new_out_of_memory_error() noexcept {
  try {
    return to_py_err(rt::out_of_memory_error());
  } catch (...) {
    // No memory for the full text: the short one below needs no C++ memory at all.
  }
  PyErr_Clear();
  PyObject* type = nullptr;
  for (std::size_t i = 0; i < std::size(kErrorClasses); ++i) {
    // Reads the cell directly instead of calling error_type, which would build a std::string if
    // the class were absent.
    if (kErrorClasses[i].kind == ErrorKind::Unavailable) type = g_error_classes[i];  // made at import
  }
  if (!type) return PyErr_NoMemory();
  PyRef message = PyRef::steal(PyUnicode_FromString("backend unavailable: out of memory"));
  if (!message) return nullptr;
  PyObject* instance = PyObject_CallFunctionObjArgs(type, message.get(), nullptr);
  if (!instance) return nullptr;
  if (PyObject_SetAttrString(instance, "retryable", Py_True) != 0) PyErr_Clear();
  return instance;
}

PyObject* raise_out_of_memory() noexcept {
  PyRef instance = PyRef::steal(new_out_of_memory_error());
  // PyErr_SetObject takes its own reference, so the PyRef can release this one. When there is no
  // instance, the error already pending is left in place.
  if (instance) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

PyObject* raise_error(Error error) {
  PyRef instance = PyRef::steal(to_py_err(std::move(error)));
  if (!instance) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

}  // namespace tovik::py
