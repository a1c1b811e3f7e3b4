#pragma once

// The one include of the Python headers: every file of the module is built against the 3.9 stable ABI.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x03090000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace tovik::py {

// An owned reference; releasing it needs the interpreter lock.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const noexcept { return o_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) noexcept : o_(o) {}
  PyObject* o_ = nullptr;
};

// A new str from UTF-8 text; null with an exception set on failure.
inline PyObject* new_str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// `type(o).__name__`, or "<unknown>" when it cannot be read as a str. Clears any error it meets.
std::string type_name(PyObject* type);
inline std::string type_name_of(PyObject* o) { return type_name(reinterpret_cast<PyObject*>(Py_TYPE(o))); }

// Copies the UTF-8 encoding of a str into `out`; false with the interpreter's error set (lone surrogates).
bool utf8_of(PyObject* str, std::string& out);

}  // namespace tovik::py
