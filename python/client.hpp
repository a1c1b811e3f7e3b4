#pragma once

#include <atomic>
#include <cstdint>

#include "heap_type.hpp"

namespace tovik::py {

// The record inside every TovikClient object. The client's members (the runtime handle, the receipt
// map, the delivery counter) are added with the client's methods.
struct ClientRecord {};

struct ClientInstance {
  // The binding's borrow count: > 0 shared borrows, -1 an exclusive one (no method takes one).
  std::atomic<std::int64_t> borrows{0};
  ClientRecord record;
};

// The type-object cell of "builtins.TovikClient".
TypeCell& tovik_client_class();

// A shared borrow of the client a method was called on; released when it goes out of scope.
class ClientBorrow {
 public:
  // Null (with TypeError naming the object's type and TovikClient set) when `self` is not a client.
  static bool from_py(PyObject* self, ClientBorrow& out);
  ClientBorrow() = default;
  ClientBorrow(const ClientBorrow&) = delete;
  ClientBorrow& operator=(const ClientBorrow&) = delete;
  ~ClientBorrow();

  const ClientRecord& record() const noexcept { return instance_->record; }

 private:
  ClientInstance* instance_ = nullptr;
  PyRef self_;
};

}  // namespace tovik::py
