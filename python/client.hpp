#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "heap_type.hpp"
#include "runtime/tovik.hpp"
#include "receipt_map.hpp"

namespace tovik::py {

// The record inside every TovikClient object, fixed for the object's life. Every operation in flight
// holds clones of the handles it needs, so a client may be collected while its operations run.
struct ClientRecord {
  std::shared_ptr<Tovik> runtime;
  std::shared_ptr<ReceiptMap> receipts;
  // Deliveries made by queue_dequeue; the next receipt's number.
  std::shared_ptr<std::atomic<std::uint64_t>> deliveries;
  // The process that opened the runtime (rt::process_generation()): its pools, sockets and threads
  // exist there only.
  std::uint64_t process = 0;

  // Whether the calling process is the one that opened the runtime.
  bool in_opening_process() const noexcept;

  // A new record around an opened runtime: no receipts, no deliveries yet.
  static ClientRecord around(std::shared_ptr<Tovik> runtime);
};

struct ClientInstance {
  // The binding's borrow count: > 0 shared borrows, -1 an exclusive one (no method takes one).
  std::atomic<std::int64_t> borrows{0};
  ClientRecord record;
};

// What init and init_from resolve to. A client that is never delivered (its future was cancelled, or its
// loop closed) is dropped on the loop's thread, which holds the interpreter lock; it is released as the
// last client is (see dealloc), with the lock released.
class OpenedClient {
 public:
  explicit OpenedClient(ClientRecord record) noexcept : record_(std::move(record)) {}
  OpenedClient(OpenedClient&&) noexcept = default;
  OpenedClient& operator=(OpenedClient&&) = delete;
  ~OpenedClient();

  ClientRecord take() noexcept { return std::move(record_); }

 private:
  ClientRecord record_;
};

// The type-object cell of "builtins.TovikClient".
TypeCell& tovik_client_class();

// A new TovikClient owning `record`: the result kind of init and init_from. Null with the interpreter's
// error when the object cannot be made (the record is released then).
PyObject* to_python(ClientRecord record);
inline PyObject* to_python(OpenedClient client) { return to_python(client.take()); }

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
