#include "bridge.hpp"

#include <exception>

#include "exceptions.hpp"
#include "interpreter_gate.hpp"
#include "rt/spawn.hpp"

namespace tovik::py {
namespace {

// Looked up once per process; kept for its life (serialised by the interpreter lock).
struct Names {
  PyObject* get_running_loop = nullptr;
  PyObject* copy_context = nullptr;
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* done = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* context_none = nullptr;  // {"context": None}
  PyObject* completer = nullptr;
};

Names* g_names = nullptr;

// On the loop's thread: completes the future unless something (a cancellation, user code) completed
// it first, so a late outcome never raises InvalidStateError.
PyObject* complete(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* method = nullptr;
  PyObject* value = nullptr;
  if (!PyArg_UnpackTuple(args, "complete", 3, 3, &future, &method, &value)) return nullptr;
  PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future, g_names->done, nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  return PyObject_CallFunctionObjArgs(method, value, nullptr);
}
PyMethodDef g_complete_def = {"_toviklib_complete", complete, METH_VARARGS, nullptr};

bool load_names() {
  if (g_names) return true;
  auto names = std::make_unique<Names>();
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  names->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  if (!names->get_running_loop) return false;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return false;
  names->copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
  if (!names->copy_context) return false;
  const std::pair<PyObject**, const char*> strings[] = {
      {&names->create_future, "create_future"}, {&names->add_done_callback, "add_done_callback"},
      {&names->cancelled, "cancelled"},         {&names->done, "done"},
      {&names->call_soon_threadsafe, "call_soon_threadsafe"},
      {&names->set_result, "set_result"},       {&names->set_exception, "set_exception"},
  };
  for (const auto& [slot, text] : strings) {
    *slot = PyUnicode_InternFromString(text);
    if (!*slot) return false;
  }
  names->context_none = PyDict_New();
  if (!names->context_none || PyDict_SetItemString(names->context_none, "context", Py_None) != 0) return false;
  names->completer = PyCFunction_New(&g_complete_def, nullptr);
  if (!names->completer) return false;
  g_names = names.release();  // kept for the process; a failed attempt leaks its few objects
  return true;
}

// The loop side of one call's cancellation, owned by the done-callback attached to the future.
struct CancelState {
  rt::Operation operation;
};

void free_cancel_state(PyObject* capsule) {
  delete static_cast<CancelState*>(PyCapsule_GetPointer(capsule, "toviklib.cancel"));
}

// Called by the loop with the future once it is done: a cancelled future cancels the operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, g_names->cancelled, nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    if (auto* state = static_cast<CancelState*>(PyCapsule_GetPointer(capsule, "toviklib.cancel"))) {
      state->operation.cancel();
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef g_on_future_done_def = {"_toviklib_cancel_on_done", on_future_done, METH_O, nullptr};

// The Python references an operation holds for its whole life. Released only under the interpreter
// lock; leaked when the interpreter is exiting.
struct CallTarget {
  PyObject* loop;
  PyObject* future;
  PyObject* context;

  void release() {
    Py_DECREF(loop);
    Py_DECREF(future);
    Py_DECREF(context);
  }
};

// Takes the pending exception as a value (for set_exception).
PyObject* fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

void deliver_locked(const CallTarget& target, Outcome outcome) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(target.future, g_names->cancelled, nullptr));
  if (!cancelled) {
    PyErr_PrintEx(0);
  } else if (cancelled.get() == Py_True) {
    return;
  }
  bool is_error = false;
  PyRef value = PyRef::steal(outcome.build(is_error));
  if (!value) {
    // The object could not be made (out of memory, or a class that cannot be created): the caller
    // gets that exception instead.
    value = PyRef::steal(fetch_exception());
    is_error = true;
    if (!value) return;
  }
  PyRef method = PyRef::steal(
      PyObject_GetAttr(target.future, is_error ? g_names->set_exception : g_names->set_result));
  PyRef schedule = PyRef::steal(method ? PyObject_GetAttr(target.loop, g_names->call_soon_threadsafe) : nullptr);
  PyRef args = PyRef::steal(schedule ? PyTuple_Pack(4, g_names->completer, target.future, method.get(), value.get())
                                     : nullptr);
  PyRef done = PyRef::steal(args ? PyObject_Call(schedule.get(), args.get(), g_names->context_none) : nullptr);
  // A closed loop refuses the hand-off: report it once and drop the outcome.
  if (!done) PyErr_PrintEx(0);
}

// On a runtime worker once the operation ended.
void deliver(CallTarget target, Outcome outcome) {
  WorkerGil gil;
  if (!gil) return;  // the interpreter is exiting: leak the references, drop the outcome
  deliver_locked(target, std::move(outcome));
  target.release();
}

}  // namespace

PyObject* Outcome::build(bool& is_error) {
  if (value_) {
    is_error = false;
    return value_->build();
  }
  is_error = true;
  if (error_) return to_py_err(std::move(*error_));
  return new_operation_panic(panic_ ? *panic_ : std::string());
}

PyObject* spawn_outcome(asio::awaitable<Outcome> op) {
  return guarded([&]() -> PyObject* {
    if (!load_names()) return nullptr;
    PyRef loop = PyRef::steal(PyObject_CallObject(g_names->get_running_loop, nullptr));
    if (!loop) return nullptr;
    PyRef context = PyRef::steal(PyObject_CallObject(g_names->copy_context, nullptr));
    if (!context) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), g_names->create_future, nullptr));
    if (!future) return nullptr;

    auto* state = new CancelState;
    PyRef capsule = PyRef::steal(PyCapsule_New(state, "toviklib.cancel", free_cancel_state));
    if (!capsule) {
      delete state;
      return nullptr;
    }
    PyRef callback = PyRef::steal(PyCFunction_New(&g_on_future_done_def, capsule.get()));
    if (!callback) return nullptr;
    PyRef added = PyRef::steal(
        PyObject_CallMethodObjArgs(future.get(), g_names->add_done_callback, callback.get(), nullptr));
    if (!added) return nullptr;

    CallTarget target{loop.get(), future.get(), context.get()};
    Py_INCREF(target.loop);
    Py_INCREF(target.future);
    Py_INCREF(target.context);
    try {
      state->operation = rt::spawn(std::move(op), [target](std::exception_ptr thrown, Outcome outcome) {
        if (thrown) {
          std::string message;
          try {
            std::rethrow_exception(thrown);
          } catch (const std::exception& e) {
            message = e.what();
          } catch (...) {
          }
          outcome = Outcome::panic(std::move(message));
        }
        deliver(target, std::move(outcome));
      });
    } catch (...) {
      target.release();
      throw;  // the runtime could not start: the binding layer's panic
    }
    return future.release();
  });
}

}  // namespace tovik::py
