// The Subscription async iterator. Every read and every aclose holds the subscription's async mutex
// for its work on the stream, so readers are served one after the other and no payload goes to two.
// aclose raises its flag before it queues for the mutex: a read waiting on a silent topic sees the flag
// and ends, so aclose never waits behind it.
#include "subscription.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "bridge.hpp"
#include "exceptions.hpp"
#include "rt/async_mutex.hpp"
#include "rt/runtime.hpp"
#include "rt/waiter_queue.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {

struct SubscriptionState {
  explicit SubscriptionState(SubscriptionStream s) : home(s.home()), stream(std::move(s)) {}

  // Where reads run: the thread that hands the stream its payloads, when there is one.
  asio::io_context* const home;

  rt::AsyncMutex mu;
  // guarded by mu: the provider's stream, or the always-empty stream once the subscription ended
  SubscriptionStream stream;

  std::mutex flag_mu;
  // guarded by flag_mu: aclose was called, and the reads it woke
  bool closing = false;
  rt::WaiterQueue<bool> close_waiters;

  // Set on the loop's thread when an aclose resolves there: a payload read before it but delivered
  // after it is not handed out.
  std::atomic<bool> close_delivered{false};

  // The process that subscribed (rt::process_generation()): the listener feeding the stream runs there.
  const std::uint64_t process = rt::process_generation();
};

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* kDoc =
    "A live subscription, usable as a Python async iterator\n"
    "(`async for payload in subscription:`). Each item is `bytes`.";
constexpr const char* kAcloseDoc =
    "aclose($self)\n--\n\n"
    "Unsubscribe now, releasing the broadcast receiver instead of waiting for GC. Call when a\n"
    "client's connection closes (e.g. a GraphQL subscription's WebSocket). Idempotent; the\n"
    "iterator then stops.";

PyObject* stop_iteration() {
  return PyObject_CallFunction(PyExc_StopAsyncIteration, "s", "subscription ended");
}

Outcome ended() {
  return Outcome::on_loop([](bool& is_error) {
    is_error = true;
    return stop_iteration();
  });
}

bool closing(SubscriptionState& s) {
  std::lock_guard lock(s.flag_mu);
  return s.closing;
}

// Resolves when aclose raises the flag (true), or false when the wait is cancelled.
asio::awaitable<bool> wait_for_close(std::shared_ptr<SubscriptionState> s) {
  rt::WaiterQueue<bool>::Place place;
  {
    std::lock_guard lock(s->flag_mu);
    if (s->closing) co_return true;
    place = s->close_waiters.push();
  }
  rt::WaiterQueue<bool>& waiters = s->close_waiters;
  std::mutex& mu = s->flag_mu;
  const bool closed = co_await waiters.wait(std::move(place), mu, false, std::move(s));
  co_return closed;
}

asio::awaitable<Outcome> anext_body(std::shared_ptr<SubscriptionState> s) {
  rt::AsyncMutex::Guard guard = co_await s->mu.lock();
  if (!guard) co_return ended();  // cancelled while queued: the outcome goes nowhere
  if (closing(*s)) {
    s->stream = SubscriptionStream();
    co_return ended();
  }
  std::optional<StreamEvent> event = s->stream.try_next();
  if (!event) {
    auto next = s->stream.next();
    auto close = wait_for_close(s);
    auto first = std::move(next) || std::move(close);
    std::variant<StreamEvent, bool> woke = co_await std::move(first);
    if (woke.index() == 1) {
      s->stream = SubscriptionStream();
      co_return ended();
    }
    event = std::move(std::get<0>(woke));
  }
  switch (event->kind) {
    case StreamEvent::Kind::Payload:
      break;
    case StreamEvent::Kind::Ended:
      // The stream must not be read again; every later read finds the always-empty stream instead.
      s->stream = SubscriptionStream();
      co_return ended();
    case StreamEvent::Kind::Cancelled:
      co_return ended();  // the future was cancelled: nothing was taken and the outcome goes nowhere
  }
  auto deliver = [s, payload = std::move(event->payload)](bool& is_error) -> PyObject* {
    if (s->close_delivered.load(std::memory_order_acquire)) {
      is_error = true;
      return stop_iteration();
    }
    return to_python(payload);
  };
  co_return Outcome::on_loop(std::move(deliver));
}

asio::awaitable<Outcome> aclose_body(std::shared_ptr<SubscriptionState> s) {
  {
    std::lock_guard lock(s->flag_mu);
    s->closing = true;
    s->close_waiters.wake_all([] { return true; });
  }
  rt::AsyncMutex::Guard guard = co_await s->mu.lock();
  // Dropping the stream releases the provider's receiver: nothing more is kept for this subscription.
  if (guard) s->stream = SubscriptionStream();
  auto resolve = [s](bool& is_error) -> PyObject* {
    is_error = false;
    s->close_delivered.store(true, std::memory_order_release);
    return PyTuple_New(0);
  };
  co_return Outcome::on_loop(std::move(resolve));
}

// The state of `self`, or null with TypeError set when `self` is not a Subscription.
std::shared_ptr<SubscriptionState> state_of(PyObject* self) {
  PyObject* type = subscription_class().get_or_panic();
  if (!type) return nullptr;
  const int is = PyObject_IsInstance(self, type);
  if (is < 0) return nullptr;
  if (is == 0) {
    const std::string name = type_name_of(self);
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Subscription'", name.c_str());
    return nullptr;
  }
  std::shared_ptr<SubscriptionState>& state = record_of<SubscriptionRecord>(self).state;
  if (state && state->process != rt::process_generation()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this Subscription was created in another process (before a fork); it cannot be used in a "
                    "forked child: subscribe after the fork, in the process that uses it");
    return nullptr;
  }
  return state;
}

PyObject* aiter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// A payload the stream holds already, taken at the call when no other read or aclose is in progress:
// the future comes back completed, with no trip through the runtime. A reader keeping up with a busy
// topic mostly finds one.
std::optional<Bytes> ready_payload(SubscriptionState& s) {
  rt::AsyncMutex::Guard guard = s.mu.try_lock();
  if (!guard || closing(s)) return std::nullopt;
  std::optional<StreamEvent> event = s.stream.try_next();
  if (!event || event->kind != StreamEvent::Kind::Payload) return std::nullopt;
  return std::move(event->payload);
}

PyObject* anext(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto s = state_of(self);
    if (!s) return nullptr;
    // The loop is found before a payload is taken: without one the call raises, and a payload taken by a
    // call that raised would be lost to every reader.
    PyRef future = PyRef::steal(detail::new_future_of_running_loop());
    if (!future) return nullptr;
    if (std::optional<Bytes> payload = ready_payload(*s)) {
      if (!detail::settle(future.get(), Outcome::value(std::move(*payload)))) return nullptr;
      return future.release();
    }
    asio::io_context* home = s->home;
    return spawn_outcome(anext_body(std::move(s)), home);
  });
}

PyObject* aclose(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto s = state_of(self);
    if (!s) return nullptr;
    return spawn_outcome(aclose_body(std::move(s)));
  });
}

PyMethodDef g_methods[] = {
    {"aclose", &aclose, METH_NOARGS, kAcloseDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* make_type() {
  TypeParts parts = instance_parts<SubscriptionRecord>("builtins.Subscription", kDoc, nullptr);
  parts.methods = g_methods;
  parts.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(&aiter)}, {Py_am_anext, reinterpret_cast<void*>(&anext)}};
  return create_heap_type(parts);
}

}  // namespace

TypeCell& subscription_class() {
  static TypeCell* cell = new TypeCell("Subscription", make_type);
  return *cell;
}

PyObject* to_python(NewSubscription subscription) {
  SubscriptionRecord record{std::make_shared<SubscriptionState>(std::move(subscription.stream))};
  PyObject* type = subscription_class().get_or_panic();
  if (!type) return nullptr;
  return new_instance(type, std::move(record));
}

}  // namespace tovik::py
