#pragma once

#include "heap_type.hpp"

namespace tovik::py {

// The record inside every Subscription object; the stream and its iteration come with pub/sub.
struct SubscriptionRecord {};

// The type-object cell of "builtins.Subscription".
TypeCell& subscription_class();

}  // namespace tovik::py
