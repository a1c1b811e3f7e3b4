#include "bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "exceptions.hpp"
#include "interpreter_gate.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/refusal_error.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace tovik::py {
namespace {

// Looked up once per process; kept for its life (serialised by the interpreter lock).
struct Names {
  PyObject* get_running_loop = nullptr;
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* remove_done_callback = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* done = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* call_soon = nullptr;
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
  const std::pair<PyObject**, const char*> strings[] = {
      {&names->create_future, "create_future"}, {&names->add_done_callback, "add_done_callback"},
      {&names->cancelled, "cancelled"},         {&names->done, "done"},
      {&names->remove_done_callback, "remove_done_callback"},
      {&names->call_soon_threadsafe, "call_soon_threadsafe"}, {&names->call_soon, "call_soon"},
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

// The Python references an operation holds for its whole life. Released only under the interpreter
// lock; leaked when the interpreter is exiting.
struct CallTarget {
  PyObject* loop;
  PyObject* future;
  PyObject* on_cancel;  // the done-callback that cancels the operation
  // The result, once made off the loop's thread (a large body's bytes object); it replaces the outcome.
  PyObject* made = nullptr;

  void release() {
    Py_DECREF(loop);
    Py_DECREF(future);
    Py_DECREF(on_cancel);
    Py_XDECREF(made);
  }
};

// One call as the loop sees it: the operation to cancel, its Python references, and its outcome once
// it ended, queued for the loop through `next`. Owned by the done-callback attached to the future, which
// the target's own reference to it keeps alive until the outcome was taken: a worker queues an ended
// call without allocating, so no operation's end can be lost for want of memory.
struct CallState {
  rt::Operation operation;
  CallTarget target{};
  Outcome outcome;
  CallState* next = nullptr;  // guarded by the queue's mutex while queued
};

void free_call_state(PyObject* capsule) {
  delete static_cast<CallState*>(PyCapsule_GetPointer(capsule, "toviklib.cancel"));
}

// Lets go of a call whose outcome was taken: its value first, then its references, the last of which
// may free `call` itself.
void finish(CallState* call) noexcept {
  Outcome taken = std::move(call->outcome);
  CallTarget target = call->target;
  target.release();
}

// Called by the loop with the future once it is done: a cancelled future cancels the operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, g_names->cancelled, nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    if (auto* state = static_cast<CallState*>(PyCapsule_GetPointer(capsule, "toviklib.cancel"))) {
      state->operation.cancel();
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef g_on_future_done_def = {"_toviklib_cancel_on_done", on_future_done, METH_O, nullptr};

// From this size on, a body is copied into its bytes object on the pool for blocking work rather than
// on the loop's thread. A copy that large mostly lands in memory fresh from the system, whose page
// faults cost the loop far more than the copy itself; below it, the hand-off would cost more than it
// saves.
constexpr std::size_t kCopyOffLoopBytes = 128 * 1024;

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

// The Python value of `outcome`, as Outcome::build makes it, except that memory that could not be had,
// the interpreter's or C++'s, gives the call's out-of-memory error: a result too large for what is left
// fails as any other step of the call that ran out. Null (with the interpreter's MemoryError) only when
// not even that error can be made. Never throws: it runs in the loop's callbacks.
PyObject* build_outcome(Outcome& outcome, bool& is_error) noexcept {
  try {
    PyObject* value = outcome.build(is_error);
    if (value || !PyErr_ExceptionMatches(PyExc_MemoryError)) return value;
    PyErr_Clear();
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    is_error = true;
    return new_operation_panic(e.what());
  } catch (...) {
    is_error = true;
    return new_operation_panic({});
  }
  is_error = true;
  return new_out_of_memory_error();
}

// On the loop's thread: completes the future with the outcome unless it is done already (cancelled,
// or finished by user code), so a late outcome never raises InvalidStateError.
void complete(const CallTarget& target, Outcome& outcome) noexcept {
  PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(target.future, g_names->done, nullptr));
  if (!done) {
    PyErr_PrintEx(0);  // reported, then taken as not done: the completion below says what it thinks
  } else if (done.get() == Py_True) {
    return;
  }
  // Once the outcome is in, there is nothing left to cancel: taking the callback off first spares
  // the loop scheduling and running it for every completed call.
  PyRef removed = PyRef::steal(
      PyObject_CallMethodObjArgs(target.future, g_names->remove_done_callback, target.on_cancel, nullptr));
  if (!removed) PyErr_PrintEx(0);
  bool is_error = false;
  PyRef value = target.made ? PyRef::borrow(target.made) : PyRef::steal(build_outcome(outcome, is_error));
  if (!value) {
    // The object could not be made (the interpreter out of memory, a class that cannot be created):
    // the caller gets that exception instead.
    value = PyRef::steal(fetch_exception());
    is_error = true;
    if (!value) return;
  }
  PyRef set = PyRef::steal(PyObject_CallMethodObjArgs(
      target.future, is_error ? g_names->set_exception : g_names->set_result, value.get(), nullptr));
  if (!set) PyErr_PrintEx(0);
}

// The outcomes finished for one loop and not yet handed to it. A worker that turns the queue
// non-empty wakes the loop once; outcomes that arrive before the loop drains ride along. The Python
// objects are built by the loop thread while it drains.
//
// Waking: the queue registers an eventfd with the loop's add_reader, so a worker wakes the loop with
// one write and never takes the interpreter lock (a worker waiting for the lock while the loop thread
// runs Python would stall for up to the switch interval and interrupt the loop). Loops without
// add_reader, and loops whose registration is gone (closed), are woken with call_soon_threadsafe
// under the lock instead; that call fails on a closed loop, and its error is the one report, made only
// when a result someone still awaits is lost with it.
//
// One queue serves one loop, for the operations started from that loop's thread. While the reader is
// registered the loop's selector holds the queue, so it lives as long as the loop; every operation in
// flight holds it too.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // `loop` is borrowed: the caller and every pending outcome's CallTarget hold a reference to it.
  explicit LoopQueue(PyObject* loop) : loop_(loop) {}
  ~LoopQueue() {
    if (event_fd_ >= 0) ::close(event_fd_);
  }
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // On the loop's thread, with the lock held, right after construction. Falls back to
  // call_soon_threadsafe wakes when the loop cannot watch a file descriptor.
  void register_reader() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;
    event_fd_ = fd;
    auto* keep = new std::shared_ptr<LoopQueue>(shared_from_this());
    PyRef capsule = PyRef::steal(PyCapsule_New(keep, "toviklib.loop_queue", release_reader));
    if (!capsule) {
      delete keep;
      PyErr_Clear();
      return;
    }
    PyRef callback = PyRef::steal(PyCFunction_New(&drain_ready_def_, capsule.get()));
    capsule = PyRef();
    PyRef added = PyRef::steal(callback ? PyObject_CallMethod(loop_, "add_reader", "iO", fd, callback.get()) : nullptr);
    if (added) {
      std::lock_guard lock(mu_);
      if (mode_ == Mode::CallSoon) mode_ = Mode::Reader;
      return;
    }
    PyErr_Clear();
    callback = PyRef();  // runs release_reader, which marks the queue released
    std::lock_guard lock(mu_);
    mode_ = Mode::CallSoon;
  }

  // On a worker once an operation ended, with its outcome in `call`. Allocates nothing.
  void push(CallState* call) noexcept {
    call->next = nullptr;
    bool wake = false;
    bool by_fd = false;
    {
      std::lock_guard lock(mu_);
      (tail_ ? tail_->next : head_) = call;
      tail_ = call;
      wake = !wake_scheduled_ && holds_ == 0;
      if (wake) wake_scheduled_ = true;
      by_fd = mode_ == Mode::Reader;
    }
    if (wake) wake_loop(by_fd);
  }

  // While a submitted batch takes its first steps on a worker, outcomes wait for the batch's last so
  // the loop is woken once for all of them, not once per outcome as they trickle in.
  void hold() {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  void release_hold() {
    bool wake = false;
    bool by_fd = false;
    {
      std::lock_guard lock(mu_);
      --holds_;
      wake = holds_ == 0 && !wake_scheduled_ && head_ != nullptr;
      if (wake) wake_scheduled_ = true;
      by_fd = mode_ == Mode::Reader;
    }
    if (wake) wake_loop(by_fd);
  }

  // On the loop's thread, with the lock held: starts `op` on the runtime. A lone call (none of the
  // loop's operations in flight, and the loop's last take of outcomes resumed at most one caller) is
  // spawned at once, so it waits for nothing and costs the loop nothing more. Other calls (concurrent
  // tasks) join a batch that the loop submits with one callback at its next pass: one wake-up of one
  // worker for them all, where each would have woken a worker of its own (shared out over the workers
  // when they wait after their first step; see rt::SpawnBatch). A take that resumed several
  // callers is followed by as many calls in the same pass, so the first of them joins the batch too:
  // spawned alone, it would come back alone and cost the loop a wake-up of its own every round. Null
  // (with the interpreter's error) when the batch could not be opened. A call `at_once` is spawned at
  // once on the lone calls' worker whatever else is in flight, as a lone call is.
  template <class OnDone>
  std::optional<rt::Operation> start(asio::awaitable<Outcome> op, asio::io_context* home, bool at_once,
                                     OnDone on_done) {
    // An operation with a home starts there at once: in a batch it would run wherever the batch went.
    if (home || at_once || (in_flight_ == 0 && last_taken_ <= 1)) {
      asio::io_context& io = home ? *home : lone_context();
      auto operation = rt::spawn_on(io, std::move(op), std::move(on_done));
      ++in_flight_;
      woken_ = WokenContext{&io, rt::process_generation()};
      return operation;
    }
    auto batch = open_batch_.lock();
    if (!batch || batch->submitted) {
      batch = open_batch();
      if (!batch) return std::nullopt;
    }
    auto operation = batch->spawns.add(std::move(op), std::move(on_done));
    ++in_flight_;
    return operation;
  }

  // Where the loop's lone calls go: always the same worker. The connection the previous call used is
  // still registered with that worker's reactor, and its caches are warm; a worker taken in turn
  // would move the connection's socket to itself (system calls on two threads) and wake up cold.
  asio::io_context& lone_context() {
    // A context recorded before a fork belongs to the parent's runtime.
    if (!lone_ || lone_->process != rt::process_generation()) {
      lone_ = WokenContext{&rt::runtime().io(), rt::process_generation()};
    }
    return *lone_->io;
  }

  PyObject* loop() const noexcept { return loop_; }
  // False once the loop let go of the reader (it closed): the loop's address may then be reused.
  bool usable() {
    std::lock_guard lock(mu_);
    return mode_ != Mode::Released;
  }

 private:
  struct WokenContext {
    asio::io_context* io;
    std::uint64_t process;  // rt::process_generation() when it was recorded
  };

  enum class Mode {
    CallSoon,  // wake with call_soon_threadsafe under the interpreter lock
    Reader,    // wake through the eventfd the loop watches
    Released,  // the loop dropped the reader: as CallSoon, and no new operation joins this queue
  };

  // The operations gathered during one pass of the loop. Owned by the callback that submits them; if
  // the loop drops that callback unrun (it was closed first), they are submitted as it goes, since an
  // operation starts whether or not its future is awaited.
  struct StartBatch {
    StartBatch(std::shared_ptr<LoopQueue> q, std::optional<WokenContext> w) : queue(std::move(q)), woken(w) {}
    const std::shared_ptr<LoopQueue> queue;
    // The context an operation started at once went to just before the batch opened. Its worker is
    // being woken for that operation already: the batch follows it there, and the same wake-up (and,
    // through the hold, the same wake-up of the loop) serves them all.
    const std::optional<WokenContext> woken;
    rt::SpawnBatch spawns;
    bool submitted = false;  // guarded by the interpreter lock

    void submit() {
      if (submitted) return;
      submitted = true;
      if (spawns.empty()) return;
      queue->hold();
      try {
        auto release = [queue = queue] { queue->release_hold(); };
        // A context recorded before a fork belongs to the parent's runtime.
        if (woken && woken->process == rt::process_generation()) {
          spawns.submit_on(*woken->io, std::move(release), queue->pace_);
        } else {
          spawns.submit(std::move(release), queue->pace_);
        }
      } catch (...) {
        queue->release_hold();
        throw;
      }
    }
  };

  static std::shared_ptr<StartBatch>* batch_from_capsule(PyObject* capsule) {
    return static_cast<std::shared_ptr<StartBatch>*>(PyCapsule_GetPointer(capsule, "toviklib.start_batch"));
  }

  static void free_batch_capsule(PyObject* capsule) {
    auto* keep = batch_from_capsule(capsule);
    if (!keep) return;
    try {
      (*keep)->submit();
    } catch (...) {
      // Out of memory while the loop dropped it: the operations are lost with their futures.
    }
    delete keep;
  }

  static PyObject* submit_batch(PyObject* capsule, PyObject*) {
    return guarded([&]() -> PyObject* {
      auto* keep = batch_from_capsule(capsule);
      if (!keep) return nullptr;
      (*keep)->submit();
      Py_RETURN_NONE;
    });
  }
  static inline PyMethodDef submit_batch_def_ = {"_toviklib_submit_batch", submit_batch, METH_NOARGS, nullptr};

  // Opens a batch that the loop submits at its next pass.
  std::shared_ptr<StartBatch> open_batch() {
    auto batch = std::make_shared<StartBatch>(shared_from_this(), std::exchange(woken_, std::nullopt));
    auto* keep = new std::shared_ptr<StartBatch>(batch);
    PyRef capsule = PyRef::steal(PyCapsule_New(keep, "toviklib.start_batch", free_batch_capsule));
    if (!capsule) {
      delete keep;
      return nullptr;
    }
    PyRef callback = PyRef::steal(PyCFunction_New(&submit_batch_def_, capsule.get()));
    if (!callback) return nullptr;
    PyRef handle = PyRef::steal(PyObject_CallMethodObjArgs(loop_, g_names->call_soon, callback.get(), nullptr));
    if (!handle) return nullptr;
    open_batch_ = batch;
    return batch;
  }

  // The ended calls queued so far, in the order they ended, linked through `next`.
  CallState* take() noexcept {
    std::lock_guard lock(mu_);
    wake_scheduled_ = false;
    tail_ = nullptr;
    return std::exchange(head_, nullptr);
  }

  // Drops ended calls taken from the queue without completing their futures (a closed loop's).
  static void drop(CallState* calls) noexcept {
    while (calls) finish(std::exchange(calls, calls->next));
  }

  // In the loop's callbacks: no C++ exception may leave it.
  void drain_now() noexcept {
    std::size_t taken = 0;
    for (CallState* call = take(); call;) {
      // Read first: a call handed off is queued again by the pool, through the same link.
      CallState* const next = std::exchange(call->next, nullptr);
      if (!fill_elsewhere(*call)) {
        ++taken;
        complete(call->target, call->outcome);
        finish(call);
      }
      call = next;
    }
    in_flight_ -= std::min(in_flight_, taken);
    last_taken_ = taken;
  }

  // While other operations of the loop are in flight, a large body goes into its bytes object on the
  // pool for blocking work: the loop's thread only allocates the object, the copy (with the page faults
  // of fresh memory) and the release of the body happen there, and the outcome comes back through
  // push() with the object made. A loop with nothing else to do copies it at once, sooner than a
  // hand-off and back. True when `call` was handed off; false leaves it to complete(), also when
  // the object, the task or a thread for it cannot be had (complete() then says why, if it fails too).
  bool fill_elsewhere(CallState& call) noexcept {
    if (call.target.made || in_flight_ <= 1) return false;
    Bytes* body = call.outcome.body();
    if (body == nullptr || body->size() < kCopyOffLoopBytes) return false;
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(call.target.future, g_names->done, nullptr));
    if (!done || done.get() == Py_True) {
      PyErr_Clear();
      return false;
    }
    PyRef object = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body->size())));
    if (!object) {
      PyErr_Clear();
      return false;
    }
    char* const into = PyBytes_AsString(object.get());
    std::function<void()> task;
    try {
      task = FillTask{shared_from_this(), &call, into, *body};
    } catch (const std::bad_alloc&) {
      return false;  // no memory for the task: copied here after all
    }
    // Set before the task can run: the pool may take it at once.
    call.target.made = object.get();
    // Waits for a busy thread no longer than any other wait for the pool: a copy refused later is made
    // on the worker that timed the wait.
    bool refused_here = false;
    FillTask::t_refused_at_submit = &refused_here;
    rt::runtime().blocking().submit(std::move(task), &FillTask::refuse, rt::kBusyThreadWait);
    FillTask::t_refused_at_submit = nullptr;
    if (refused_here) {
      call.target.made = nullptr;
      return false;  // no thread for it: copied here after all
    }
    // The task holds the body now: the last reference goes on the pool, not here.
    *body = Bytes();
    object.release();
    return true;
  }

  // Copies a body into the bytes object made for it, lets go of the body, and hands the call back to
  // the loop.
  struct FillTask {
    std::shared_ptr<LoopQueue> queue;
    CallState* call;
    char* into;
    Bytes bytes;

    void operator()() noexcept {
      std::memcpy(into, bytes.data(), bytes.size());
      bytes = Bytes();
      queue->push(call);
    }
    // A refusal at the submit, on the loop's thread, leaves the copy to the loop (push() is for other
    // threads); a later one, after the wait for a busy thread ran out, makes the copy where it is.
    static void refuse(std::function<void()>& unrun, const rt::StartFailure&) noexcept {
      if (bool* here = t_refused_at_submit) {
        *here = true;
        return;
      }
      unrun();
    }
    // Set on the loop's thread for the length of the submit.
    static inline thread_local bool* t_refused_at_submit = nullptr;
  };

  static std::shared_ptr<LoopQueue>* from_capsule(PyObject* capsule) {
    return static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, "toviklib.loop_queue"));
  }

  // The loop dropped the reader (closed, or the callback was removed): outcomes queued for it are
  // dropped with it, as a closed loop drops its scheduled callbacks, and later ones are handed over
  // with call_soon_threadsafe. Runs with the lock held.
  static void release_reader(PyObject* capsule) {
    auto* keep = from_capsule(capsule);
    if (!keep) return;
    LoopQueue& q = **keep;
    CallState* dropped = nullptr;
    {
      std::lock_guard lock(q.mu_);
      q.mode_ = Mode::Released;
      dropped = std::exchange(q.head_, nullptr);
      q.tail_ = nullptr;
      q.wake_scheduled_ = false;
    }
    drop(dropped);
    delete keep;
  }

  // On the loop's thread when the eventfd is readable. The counter is reset before the queue is taken,
  // so a worker that queues after the take writes again and is not lost.
  static PyObject* drain_ready(PyObject* capsule, PyObject*) {
    auto* keep = from_capsule(capsule);
    if (!keep) return nullptr;
    eventfd_t ignored = 0;
    ::eventfd_read((*keep)->event_fd_, &ignored);
    (*keep)->drain_now();
    Py_RETURN_NONE;
  }
  static inline PyMethodDef drain_ready_def_ = {"_toviklib_drain_ready", drain_ready, METH_NOARGS, nullptr};

  static void free_drain_capsule(PyObject* capsule) { delete from_capsule(capsule); }

  // On the loop's thread, scheduled by schedule_drain.
  static PyObject* drain(PyObject* capsule, PyObject*) {
    auto* keep = from_capsule(capsule);
    if (!keep) return nullptr;
    (*keep)->drain_now();
    Py_RETURN_NONE;
  }
  static inline PyMethodDef drain_def_ = {"_toviklib_drain", drain, METH_NOARGS, nullptr};

  void wake_loop(bool by_fd) noexcept {
    if (by_fd) {
      ::eventfd_write(event_fd_, 1);
    } else {
      schedule_drain();
    }
  }

  // On a worker, from push(): allocates only through the interpreter, whose failure is a refusal.
  void schedule_drain() noexcept {
    WorkerGil gil;
    if (!gil) return;  // the interpreter is exiting: leak the references, drop the outcomes
    if (loop_closed_) {
      // Reported already: outcomes that arrive later are dropped without another report.
      drop(take());
      return;
    }
    auto* keep = new (std::nothrow) std::shared_ptr<LoopQueue>(shared_from_this());
    PyRef capsule = PyRef::steal(keep ? PyCapsule_New(keep, "toviklib.loop_queue", free_drain_capsule) : PyErr_NoMemory());
    if (!capsule) delete keep;
    PyRef callback = PyRef::steal(capsule ? PyCFunction_New(&drain_def_, capsule.get()) : nullptr);
    PyRef schedule = PyRef::steal(callback ? PyObject_GetAttr(loop_, g_names->call_soon_threadsafe) : nullptr);
    PyRef args = PyRef::steal(schedule ? PyTuple_Pack(1, callback.get()) : nullptr);
    PyRef handle = PyRef::steal(args ? PyObject_Call(schedule.get(), args.get(), g_names->context_none) : nullptr);
    if (handle) return;
    // The loop refused the hand-off: what was queued for it is dropped. A refusal for any other reason
    // is reported each time. A closed loop is reported once, and only for a result someone still awaits:
    // asyncio.run cancels the tasks awaiting calls and closes the loop while those calls are still
    // ending, and their outcomes, which nothing awaits, must not make a failing main print a traceback
    // of ours on its way out.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef closed = PyRef::steal(PyObject_CallMethod(loop_, "is_closed", nullptr));
    if (!closed) PyErr_Clear();
    const bool is_closed = closed && closed.get() == Py_True;
    CallState* const dropped = take();
    bool lost = false;
    for (CallState* call = dropped; call && is_closed && !lost; call = call->next) {
      lost = !future_done(call->target.future);
    }
    // Once the queue is taken, another worker may wake the loop and come in here whenever this thread
    // lets go of the interpreter lock (a Python call, a finalizer): the one report is claimed first.
    bool report = !is_closed;
    if (lost && !loop_closed_) {
      loop_closed_ = true;
      report = true;
    }
    drop(dropped);
    PyErr_Restore(type, value, traceback);
    if (report) {
      PyErr_PrintEx(0);
    } else {
      PyErr_Clear();
    }
  }

  // Whether `future` is done (cancelled, or finished by user code): an outcome for it has nowhere to go.
  // Taken as not done when it cannot tell.
  static bool future_done(PyObject* future) {
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future, g_names->done, nullptr));
    if (!done) PyErr_Clear();
    return done && done.get() == Py_True;
  }

  PyObject* const loop_;
  int event_fd_ = -1;  // written once, in register_reader, before any operation can push
  std::mutex mu_;
  // guarded by mu_: the ended calls not yet taken, oldest first
  CallState* head_ = nullptr;
  CallState* tail_ = nullptr;
  bool wake_scheduled_ = false;
  int holds_ = 0;  // batches taking their first steps
  Mode mode_ = Mode::CallSoon;
  // guarded by the interpreter lock: the loop refused a hand-off because it is closed, and that was
  // reported
  bool loop_closed_ = false;
  // guarded by the interpreter lock (the loop's thread alone uses it)
  std::weak_ptr<StartBatch> open_batch_;
  // Operations started from the loop whose outcomes it has not taken yet.
  std::size_t in_flight_ = 0;
  // Outcomes the loop's last drain took.
  std::size_t last_taken_ = 0;
  // Where the last operation started at once went, until a batch opens after it.
  std::optional<WokenContext> woken_;
  // guarded by the interpreter lock: the worker of the loop's lone calls, once one was made
  std::optional<WokenContext> lone_;
  // Whether the loop's batches wait after their first steps (statements sent), and so are shared out
  // over the workers from the loop's thread.
  const std::shared_ptr<rt::StartPace> pace_ = std::make_shared<rt::StartPace>();
};

// The queue of `loop`, shared by the operations this thread starts on it. Matching by address is
// safe: a queue whose reader is still registered is held by that loop's selector, and a queue with
// operations in flight is held by them while they hold the loop, so a live entry's loop is alive.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  thread_local std::vector<std::weak_ptr<LoopQueue>> queues;
  for (auto it = queues.begin(); it != queues.end();) {
    auto queue = it->lock();
    if (!queue || !queue->usable()) {
      it = queues.erase(it);
    } else if (queue->loop() == loop) {
      return queue;
    } else {
      ++it;
    }
  }
  auto queue = std::make_shared<LoopQueue>(loop);
  queue->register_reader();
  queues.push_back(queue);
  return queue;
}

}  // namespace

PyObject* Outcome::build(bool& is_error) {
  if (value_) return value_->build(is_error);
  is_error = true;
  if (error_) return to_py_err(std::move(*error_));
  return new_operation_panic(panic_ ? *panic_ : std::string());
}

namespace detail {

PyObject* new_future_of_running_loop() {
  if (!load_names()) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallObject(g_names->get_running_loop, nullptr));
  if (!loop) return nullptr;
  return PyObject_CallMethodObjArgs(loop.get(), g_names->create_future, nullptr);
}

bool settle(PyObject* future, Outcome outcome) {
  bool is_error = false;
  PyRef value = PyRef::steal(build_outcome(outcome, is_error));
  if (!value) return false;
  PyRef set = PyRef::steal(
      PyObject_CallMethodObjArgs(future, is_error ? g_names->set_exception : g_names->set_result, value.get(), nullptr));
  return static_cast<bool>(set);
}

Outcome panic_of(std::exception_ptr thrown) noexcept {
  std::string message;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    // The machine ran out, not the code: the call fails as one that found no resource for it.
    return Outcome::error(rt::out_of_memory_error());
  } catch (const std::exception& e) {
    try {
      message = e.what();
    } catch (...) {
      return Outcome::error(rt::out_of_memory_error());  // not even the text of the panic
    }
  } catch (...) {
  }
  return Outcome::panic(std::move(message));
}

}  // namespace detail

bool has_running_loop() {
  if (!load_names()) return false;
  PyRef loop = PyRef::steal(PyObject_CallObject(g_names->get_running_loop, nullptr));
  return static_cast<bool>(loop);
}

PyObject* completed_outcome(Outcome outcome) {
  return guarded([&]() -> PyObject* {
    PyRef future = PyRef::steal(detail::new_future_of_running_loop());
    if (!future || !detail::settle(future.get(), std::move(outcome))) return nullptr;
    return future.release();
  });
}

namespace {

// `future`, completed with `outcome` before anyone else has seen it.
PyObject* settled_with(PyRef future, Outcome outcome) {
  if (!detail::settle(future.get(), std::move(outcome))) return nullptr;
  return future.release();
}

PyObject* spawn_on_loop(asio::awaitable<Outcome> op, asio::io_context* home, bool at_once) {
  return guarded([&]() -> PyObject* {
    if (!load_names()) return nullptr;
    PyRef loop = PyRef::steal(PyObject_CallObject(g_names->get_running_loop, nullptr));
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), g_names->create_future, nullptr));
    if (!future) return nullptr;
    // The first use builds the runtime. Where the machine refuses its threads, this call fails with the
    // refusal, and a later call tries again.
    if (rt::Started<rt::Runtime*> runtime = rt::start_runtime(); !runtime) {
      return settled_with(std::move(future), Outcome::error(rt::refusal_error(runtime.error())));
    }

    auto* call = new (std::nothrow) CallState;
    if (!call) return settled_with(std::move(future), Outcome::error(rt::out_of_memory_error()));
    PyRef capsule = PyRef::steal(PyCapsule_New(call, "toviklib.cancel", free_call_state));
    if (!capsule) {
      delete call;
      return nullptr;
    }
    PyRef callback = PyRef::steal(PyCFunction_New(&g_on_future_done_def, capsule.get()));
    if (!callback) return nullptr;
    PyRef added = PyRef::steal(
        PyObject_CallMethodObjArgs(future.get(), g_names->add_done_callback, callback.get(), nullptr));
    if (!added) return nullptr;

    call->target = CallTarget{loop.get(), future.get(), callback.get()};
    Py_INCREF(call->target.loop);
    Py_INCREF(call->target.future);
    Py_INCREF(call->target.on_cancel);
    std::optional<rt::Operation> operation;
    try {
      std::shared_ptr<LoopQueue> queue = queue_for(loop.get());
      operation = queue->start(std::move(op), home, at_once, [call, queue](std::exception_ptr thrown, Outcome outcome) {
        call->outcome = thrown ? detail::panic_of(thrown) : std::move(outcome);
        queue->push(call);
      });
    } catch (...) {
      // Out of memory before the operation could start: it fails as one that ran out.
      std::exchange(call->target, CallTarget{}).release();
      return settled_with(std::move(future), detail::panic_of(std::current_exception()));
    }
    if (!operation) {
      std::exchange(call->target, CallTarget{}).release();
      return nullptr;
    }
    call->operation = std::move(*operation);
    return future.release();
  });
}

}  // namespace

PyObject* spawn_outcome(asio::awaitable<Outcome> op, asio::io_context* home) {
  return spawn_on_loop(std::move(op), home, false);
}

PyObject* spawn_outcome_at_once(asio::awaitable<Outcome> op) { return spawn_on_loop(std::move(op), nullptr, true); }

}  // namespace tovik::py
