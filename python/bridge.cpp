#include "bridge.hpp"

#include <exception>
#include <mutex>
#include <vector>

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
};

Names* g_names = nullptr;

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

// On the loop's thread: completes the future with the outcome unless it is done already (cancelled,
// or finished by user code), so a late outcome never raises InvalidStateError.
void complete(const CallTarget& target, Outcome& outcome) {
  PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(target.future, g_names->done, nullptr));
  if (!done) {
    PyErr_PrintEx(0);
    return;
  }
  if (done.get() == Py_True) return;
  bool is_error = false;
  PyRef value = PyRef::steal(outcome.build(is_error));
  if (!value) {
    // The object could not be made (out of memory, a class that cannot be created): the caller gets
    // that exception instead.
    value = PyRef::steal(fetch_exception());
    is_error = true;
    if (!value) return;
  }
  PyRef set = PyRef::steal(PyObject_CallMethodObjArgs(
      target.future, is_error ? g_names->set_exception : g_names->set_result, value.get(), nullptr));
  if (!set) PyErr_PrintEx(0);
}

// The outcomes finished for one loop and not yet handed to it. A worker that turns the queue
// non-empty wakes the loop once (taking the interpreter lock for call_soon_threadsafe); outcomes that
// arrive before the loop drains ride along, so a busy loop costs one lock hand-off per batch rather than
// one per result. The Python objects are built by the loop thread while it drains.
//
// One queue serves the operations started from one loop thread; it lives while any of them is in
// flight (each holds it) or a wake is scheduled (the drain callback holds it).
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // `loop` is borrowed: every pending outcome's CallTarget holds a reference to it.
  explicit LoopQueue(PyObject* loop) : loop_(loop) {}

  // On a worker once an operation ended.
  void push(CallTarget target, Outcome outcome) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(Pending{target, std::move(outcome)});
      wake = !wake_scheduled_;
      wake_scheduled_ = true;
    }
    if (wake) schedule_drain();
  }

  PyObject* loop() const noexcept { return loop_; }

 private:
  struct Pending {
    CallTarget target;
    Outcome outcome;
  };

  std::vector<Pending> take() {
    std::lock_guard lock(mu_);
    wake_scheduled_ = false;
    return std::exchange(pending_, {});
  }

  static void free_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, "toviklib.loop_queue"));
  }

  // On the loop's thread.
  static PyObject* drain(PyObject* capsule, PyObject*) {
    auto* self = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, "toviklib.loop_queue"));
    if (!self) return nullptr;
    for (auto& p : (*self)->take()) {
      complete(p.target, p.outcome);
      p.target.release();
    }
    Py_RETURN_NONE;
  }
  static inline PyMethodDef drain_def_ = {"_toviklib_drain", drain, METH_NOARGS, nullptr};

  void schedule_drain() {
    WorkerGil gil;
    if (!gil) return;  // the interpreter is exiting: leak the references, drop the outcomes
    auto* keep = new std::shared_ptr<LoopQueue>(shared_from_this());
    PyRef capsule = PyRef::steal(PyCapsule_New(keep, "toviklib.loop_queue", free_capsule));
    if (!capsule) delete keep;
    PyRef callback = PyRef::steal(capsule ? PyCFunction_New(&drain_def_, capsule.get()) : nullptr);
    PyRef schedule = PyRef::steal(callback ? PyObject_GetAttr(loop_, g_names->call_soon_threadsafe) : nullptr);
    PyRef args = PyRef::steal(schedule ? PyTuple_Pack(1, callback.get()) : nullptr);
    PyRef handle = PyRef::steal(args ? PyObject_Call(schedule.get(), args.get(), g_names->context_none) : nullptr);
    if (handle) return;
    // A closed loop refuses the hand-off: report it once and drop what was queued for it.
    PyErr_PrintEx(0);
    for (auto& p : take()) p.target.release();
  }

  PyObject* const loop_;
  std::mutex mu_;
  // guarded by mu_
  std::vector<Pending> pending_;
  bool wake_scheduled_ = false;
};

// The queue of the loop running in this thread, shared by the operations it starts. Matching by
// address is safe: a live queue's operations hold the loop, so its address cannot be reused.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  thread_local std::weak_ptr<LoopQueue> cached;
  if (auto queue = cached.lock(); queue && queue->loop() == loop) return queue;
  auto queue = std::make_shared<LoopQueue>(loop);
  cached = queue;
  return queue;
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
      state->operation = rt::spawn(std::move(op), [target, queue = queue_for(loop.get())](std::exception_ptr thrown,
                                                                                            Outcome outcome) {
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
        queue->push(target, std::move(outcome));
      });
    } catch (...) {
      target.release();
      throw;  // the runtime could not start: the binding layer's panic
    }
    return future.release();
  });
}

}  // namespace tovik::py
