#pragma once

#include <memory>

#include "heap_type.hpp"
#include "pubsub/provider.hpp"

namespace tovik::py {

struct SubscriptionState;

// The record inside every Subscription object: one reference to the state it shares with the
// operations in flight on it, which keep it (and the provider's receiver) alive while they run.
struct SubscriptionRecord {
  std::shared_ptr<SubscriptionState> state;
};

// The type-object cell of "builtins.Subscription".
TypeCell& subscription_class();

// What pubsub_subscribe resolves to: a new Subscription owning the stream.
struct NewSubscription {
  SubscriptionStream stream;
};

// A new Subscription owning the stream; null with the interpreter's error when the object cannot be
// made (the stream is released then).
PyObject* to_python(NewSubscription subscription);

}  // namespace tovik::py
