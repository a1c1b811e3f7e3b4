#include "interpreter_gate.hpp"

#include <condition_variable>
#include <mutex>

namespace tovik::py {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable left;
  // guarded by mu
  bool open = true;
  int inside = 0;
};

// Leaked: workers may still touch it while the process runs its exit handlers.
Gate& gate() {
  static Gate* g = new Gate;
  return *g;
}

thread_local bool t_has_thread_state = false;

PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    g.open = false;
  }
  // Workers already inside are waiting for the lock we hold: let them finish their delivery.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mu);
    g.left.wait(lock, [&] { return g.inside == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_toviklib_close_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

WorkerGil::WorkerGil() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    if (!g.open) return;
    ++g.inside;
  }
  entered_ = true;
  if (!t_has_thread_state) {
    // This outer state is never released: the thread keeps its thread state, and later entries
    // only nest inside it.
    PyGILState_Ensure();
    t_has_thread_state = true;
    first_on_thread_ = true;
  } else {
    state_ = PyGILState_Ensure();
  }
}

WorkerGil::~WorkerGil() {
  if (!entered_) return;
  if (first_on_thread_) {
    PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (--g.inside == 0) g.left.notify_all();
}

bool install_exit_hook() {
  PyRef hook = PyRef::steal(PyCFunction_New(&g_close_gate_def, nullptr));
  if (!hook) return false;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace tovik::py
