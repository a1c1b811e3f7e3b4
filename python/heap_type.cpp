/*
 * Builds the module's Python classes from a description of their parts and reports a class that
 * cannot be made as a panic.
 */
#include "heap_type.hpp"

#include <string>

#include "exceptions.hpp"

namespace tovik::py {
namespace {

// Blocks construction from Python only: new_instance calls the type's allocator directly and never
// passes through this slot.
PyObject* refuse_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const std::string name = type_name(reinterpret_cast<PyObject*>(type));
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name.c_str());
  return nullptr;
}

}  // namespace

PyObject* create_heap_type(const TypeParts& parts) {
  std::vector<PyType_Slot> slots;
  if (parts.doc) slots.push_back({Py_tp_doc, const_cast<char*>(parts.doc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_constructor)});
  if (parts.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)});
  if (parts.getset) slots.push_back({Py_tp_getset, parts.getset});
  if (parts.methods) slots.push_back({Py_tp_methods, parts.methods});
  for (const auto& s : parts.extra_slots) slots.push_back(s);
  // The zero entry ends the list; PyType_FromSpec has no other way to know its length.
  slots.push_back({0, nullptr});
  PyType_Spec spec{parts.qualified_name, parts.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return PyType_FromSpec(&spec);
}

PyObject* TypeCell::get_or_panic() {
  if (PyObject* t = get()) return t;
  // Printing also clears the creation error, which would otherwise be lost when the panic replaces
  // it.
  PyErr_Print();
  return raise_native_panic(std::string("failed to create type object for ") + name_);
}

}  // namespace tovik::py
