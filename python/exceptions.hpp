#pragma once

#include <new>
#include <span>
#include <string_view>

#include "error.hpp"
#include "py.hpp"

namespace tovik::py {

// The module's exception classes, created on first use and kept for the life of the process
// (toviklib.TovikError and one subclass per ErrorKind). Each returns a borrowed reference, or null with
// the binding layer's panic set when the class cannot be created. Call with the interpreter lock held.
PyObject* tovik_error_type();
PyObject* error_type(ErrorKind kind);

// The exception class of each error kind by its name in the module, in the module's order.
struct ErrorClass {
  ErrorKind kind;
  const char* name;  // "NotFoundError"
};
std::span<const ErrorClass> error_classes();

// Turns an Error into a new exception instance: the class of its kind called with the display text,
// then `retryable` set to the error's own (Error::retryable). A failure to
// set `retryable` is swallowed. Returns a new reference; null only when the instance itself cannot be
// made (the interpreter's error is then set). Call with the interpreter lock held.
PyObject* to_py_err(Error error);

// The binding layer's panic: a BaseException subclass raised when native code fails synchronously (a
// C++ exception at an entry point, a class that cannot be created, a runtime that cannot start).
PyObject* native_panic_type();
// The bridge's panic: an Exception subclass set on the future of an operation that threw.
PyObject* operation_panic_type();

// Sets the binding layer's panic with `message` as the pending error; always returns null.
PyObject* raise_native_panic(std::string_view message);
// A new instance of the bridge's panic: "native operation panicked: " followed by the message, or
// by "unknown error" when there is none.
PyObject* new_operation_panic(std::string_view message);

// Sets the exception of `error` as the pending error; always returns null.
PyObject* raise_error(Error error);

// A new instance of the error for memory that could not be had (rt::out_of_memory_error()), made
// where C++ memory may be gone: then with the short text, which needs none. Null, with the
// interpreter's MemoryError set, only when the interpreter cannot make the instance either.
PyObject* new_out_of_memory_error() noexcept;
// Sets that error as the pending error (or leaves the interpreter's MemoryError); always returns null.
PyObject* raise_out_of_memory() noexcept;

// Runs `fn` (returning a PyObject*) and turns any C++ exception it lets out into the binding layer's
// panic, or memory that could not be had into rt::out_of_memory_error(): no C++ exception may cross
// into the interpreter.
template <class F>
PyObject* guarded(F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return raise_out_of_memory();
  } catch (const std::exception& e) {
    return raise_native_panic(e.what());
  } catch (...) {
    return raise_native_panic("unknown error");
  }
}

}  // namespace tovik::py
