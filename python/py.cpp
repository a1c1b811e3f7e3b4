/*
 * Copies text out of Python str objects into std::string, going through a temporary bytes object
 * because the direct UTF-8 buffer call is not in the 3.9 stable ABI.
 */
#include "py.hpp"

namespace tovik::py {

std::string type_name(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  std::string out;
  if (name && PyUnicode_Check(name.get()) && utf8_of(name.get(), out)) return out;
  // Reached also when `__name__` is not a str and no error is set; clearing is then a no-op.
  PyErr_Clear();
  return "<unknown>";
}

bool utf8_of(PyObject* str, std::string& out) {
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(str));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return false;
  // The explicit size keeps embedded NULs, and the copy is made before `bytes` frees the buffer.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace tovik::py
