#pragma once

// Plain C++ values to new Python objects: the result kinds of the bridge and the attribute reads of
// the result classes. Each returns a new reference, or null with the interpreter's error set. Call with
// the interpreter lock held.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py.hpp"
#include "result_classes.hpp"
#include "util/bytes.hpp"

namespace tovik::py {

// The result of an operation that produces nothing: resolves to (), never None.
struct Unit {};

inline PyObject* to_python(Unit) { return PyTuple_New(0); }
inline PyObject* to_python(bool b) { return PyBool_FromLong(b ? 1 : 0); }
inline PyObject* to_python(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_python(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_python(const std::string& s) { return new_str(s); }
inline PyObject* to_python(const Bytes& b) {
  return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
}

template <class T>
PyObject* to_python(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_python(*v);
}

template <class T>
concept ResultRow = requires(T row) { make_result(std::move(row)); };

// A new list, one new item per element in order; a failed item releases the list.
template <class T>
PyObject* to_python(const std::vector<T>& items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* o;
    if constexpr (ResultRow<T>) {
      o = make_result(T(item));  // result rows: a new object per read, owning a copy
    } else {
      o = to_python(item);
    }
    if (!o) return nullptr;
    PyList_SetItem(list.get(), i++, o);  // steals o
  }
  return list.release();
}

inline PyObject* to_python(const std::map<std::string, std::string>& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : map) {
    PyRef key = PyRef::steal(new_str(k));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(new_str(v));
    if (!value) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// Result rows move into a new object.
template <ResultRow Row>
PyObject* to_python(Row&& row) {
  return make_result(std::move(row));
}

}  // namespace tovik::py
