/*
 * Builds the extension module and caches it for the process. init_single_phase checks which
 * interpreter is asking, creates the module, runs the body on it, installs the exit hook and only
 * then stores the module in its cell. The body, module_init, publishes the classes and then the
 * exceptions, passing each through add_to_module. A failed step returns false or null before the
 * cell's module is set, so a later import creates a new module.
 */
#include "module.hpp"

#include <string>

#include "client.hpp"
#include "exceptions.hpp"
#include "interpreter_gate.hpp"
#include "result_classes.hpp"
#include "rt/runtime.hpp"
#include "subscription.hpp"

namespace tovik::py {

bool add_to_module(PyObject* module, const char* name, PyObject* object) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    // Only a missing `__all__` gets here; other lookup errors were returned as they stood. The
    // error is cleared because the calls below must not start with one set.
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  // Names are not checked for duplicates: adding one twice lists it twice.
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) != 0) {
    raise_native_panic("could not append to __all__");
    return false;
  }
  // Setting the attribute takes a reference of its own, so the caller still owns the one it had to
  // `object`.
  return PyObject_SetAttrString(module, name, object) == 0;
}

bool module_init(PyObject* module) {
  // The runtime's defaults: one worker per processor, at most 512 threads for blocking work; the
  // runtime is built from them on the first asynchronous call.
  rt::store_settings(rt::RuntimeSettings{});

  TypeCell* const classes[] = {
      &tovik_client_class(),   &subscription_class(), &blob_info_class(),   &schedule_info_class(),
      &schedule_page_class(),  &session_info_class(), &api_key_info_class(), &backend_info_class(),
      &api_key_class(),        &job_class(),          &decision_class(),     &queue_depth_class(),
      &scan_page_class(),      &blob_list_page_class(),
  };
  for (TypeCell* cell : classes) {
    PyObject* type = cell->get();
    if (!type || !add_to_module(module, cell->name(), type)) return false;
  }

  PyObject* base = tovik_error_type();
  if (!base) return false;
  if (!add_to_module(module, "TovikError", base)) return false;
  for (const auto& [kind, name] : error_classes()) {
    PyObject* type = error_type(kind);
    if (!type || !add_to_module(module, name, type)) return false;
  }
  return true;
}

PyObject* init_single_phase(PyModuleDef* def, bool (*body)(PyObject*), ModuleCell& cell) {
  return guarded([&]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (!interp) return nullptr;
    const long long id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // Real interpreter ids start at 0, so -1 marks a cell not yet claimed. The claim comes before
    // the body runs and survives its failure: once interpreter 0 has tried, interpreter 1 gets the
    // ImportError.
    if (cell.interpreter == -1) {
      cell.interpreter = id;
    } else if (cell.interpreter != id) {
      PyErr_Format(PyExc_ImportError, "%s does not support sub-interpreters: it can only be imported once per process, "
                   "in the main interpreter", def->m_name);
      return nullptr;
    }
    if (cell.module) {
      // The import machinery takes over the reference returned here, so the cell's own must not be
      // given away.
      Py_INCREF(cell.module);
      return cell.module;
    }
    PyRef module = PyRef::steal(PyModule_Create(def));
    if (!module) return nullptr;
    if (!body(module.get())) return nullptr;
    if (!install_exit_hook()) return nullptr;
    cell.module = module.get();
    Py_INCREF(cell.module);  // the cell's reference, kept for the process
    return module.release();
  });
}

}  // namespace tovik::py
