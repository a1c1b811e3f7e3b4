#include "interpreter_gate.hpp"

#include <pthread.h>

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

// A worker counted inside the gate when the process forks does not exist in the child, whose exit
// hook would wait for it forever: the child starts with no one inside.
void gate_before_fork() { gate().mu.lock(); }
void gate_after_fork_in_parent() { gate().mu.unlock(); }
void gate_after_fork_in_child() {
  gate().inside = 0;
  gate().mu.unlock();
}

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
  static const bool watching_forks =
      pthread_atfork(gate_before_fork, gate_after_fork_in_parent, gate_after_fork_in_child) == 0;
  (void)watching_forks;
  PyRef hook = PyRef::steal(PyCFunction_New(&g_close_gate_def, nullptr));
  if (!hook) return false;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace tovik::py
