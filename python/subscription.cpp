#include "subscription.hpp"

namespace tovik::py {
namespace {

constexpr const char* kDoc =
    "A live subscription, usable as a Python async iterator\n"
    "(`async for payload in subscription:`). Each item is `bytes`.";

PyObject* make_type() {
  return create_heap_type(instance_parts<SubscriptionRecord>("builtins.Subscription", kDoc, nullptr));
}

}  // namespace

TypeCell& subscription_class() {
  static TypeCell* cell = new TypeCell("Subscription", make_type);
  return *cell;
}

}  // namespace tovik::py
