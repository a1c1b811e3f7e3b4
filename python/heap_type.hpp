#pragma once

#include <new>
#include <utility>
#include <vector>

#include "py.hpp"

namespace tovik::py {

// The layout of every instance of the module's classes: the object header, then the native record.
template <class Rec>
struct Instance {
  PyObject ob_base;
  Rec rec;
};

template <class Rec>
Rec& record_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<Rec>*>(self)->rec;
}

// What one class is made of; the strings must live for the process (the type keeps pointers to them).
struct TypeParts {
  const char* qualified_name;  // "builtins.Job"
  const char* doc = nullptr;   // omitted when null
  int basicsize = 0;
  destructor dealloc = nullptr;
  PyGetSetDef* getset = nullptr;
  PyMethodDef* methods = nullptr;
  std::vector<PyType_Slot> extra_slots = {};
};

// A heap type from `parts`: base object, default flags only (no subclassing, no cyclic GC), and a
// constructor slot that refuses ("No constructor defined for {}"). New reference or null.
PyObject* create_heap_type(const TypeParts& parts);

template <class Rec>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  record_of<Rec>(self).~Rec();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class Rec>
TypeParts instance_parts(const char* qualified_name, const char* doc, PyGetSetDef* getset) {
  return TypeParts{qualified_name, doc, static_cast<int>(sizeof(Instance<Rec>)), &dealloc_instance<Rec>, getset,
                   nullptr, {}};
}

// A new object of `type` that owns `rec`; null with the interpreter's error when it cannot be allocated
// (the record is released then).
template <class Rec>
PyObject* new_instance(PyObject* type, Rec&& rec) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  new (&record_of<Rec>(self)) Rec(std::move(rec));
  return self;
}

// The getter of a class's type object: created on first use, kept for the process. Returns a borrowed
// reference, or null with the creation's error set.
class TypeCell {
 public:
  using Factory = PyObject* (*)();
  constexpr TypeCell(const char* name, Factory make) : name_(name), make_(make) {}
  PyObject* get() {
    if (!type_) type_ = make_();
    return type_;
  }
  // As get(), for paths other than the import: a failure is printed and becomes the binding layer's
  // panic "failed to create type object for {}".
  PyObject* get_or_panic();
  const char* name() const noexcept { return name_; }

 private:
  const char* name_;
  Factory make_;
  PyObject* type_ = nullptr;
};

}  // namespace tovik::py
