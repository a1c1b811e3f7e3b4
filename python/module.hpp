#pragma once

#include "py.hpp"

namespace tovik::py {

// The module body: stores the shared runtime's settings, then adds the 14 classes and the 8 exceptions
// in their fixed order, each through add_to_module. Stops at the first failure and leaves it set.
bool module_init(PyObject* module);

// Appends `name` to the module's `__all__` (created when missing) and binds the attribute.
bool add_to_module(PyObject* module, const char* name, PyObject* object);

// The single-phase initialisation shared by the module and its test companion: refuses a second
// interpreter, returns the module made the first time when called again, and otherwise creates the
// module from `def` and runs `body` on it. Each module copy passes its own `cell`.
struct ModuleCell {
  PyObject* module = nullptr;
  long long interpreter = -1;
};
PyObject* init_single_phase(PyModuleDef* def, bool (*body)(PyObject*), ModuleCell& cell);

}  // namespace tovik::py
