#include "client.hpp"

#include <new>
#include <string>

#include "client_methods.hpp"
#include "exceptions.hpp"
#include "interpreter_gate.hpp"
#include "rt/runtime.hpp"

namespace tovik::py {
namespace {

// Releases a client's runtime, with the interpreter lock released. In the child of a fork the runtime
// is left alone instead: its sockets are shared with the parent, so closing its connections would end
// the parent's sessions, and its embedded server is the parent's.
void release_runtime(ClientRecord& record) {
  if (!record.runtime) return;
  if (!record.in_opening_process()) {
    new std::shared_ptr<Tovik>(std::move(record.runtime));  // deliberately leaked
    return;
  }
  release_unlocked(std::move(record.runtime));
}

constexpr const char* kDoc =
    "A Tovik client: one Postgres pool, every primitive, driven on a shared async\n"
    "runtime. Construct with `await TovikClient.init()`, which reads `tovik.toml`.";

void dealloc_client(PyObject* self) {
  // The last client of a runtime closes its pools and may stop the embedded server, which waits for
  // pg_ctl: that happens here, with the interpreter lock released. (Were an operation still holding the
  // runtime, the last reference dies in its frame on a worker, and the runtime moves that release to
  // the pool for blocking work.)
  ClientRecord record = std::move(record_of<ClientInstance>(self).record);
  dealloc_instance<ClientInstance>(self);
  release_runtime(record);
}

PyObject* make_type() {
  TypeParts parts = instance_parts<ClientInstance>("builtins.TovikClient", kDoc, nullptr);
  parts.dealloc = &dealloc_client;
  parts.methods = client_method_defs();
  if (!parts.methods) return nullptr;
  return create_heap_type(parts);
}

}  // namespace

TypeCell& tovik_client_class() {
  static TypeCell* cell = new TypeCell("TovikClient", make_type);
  return *cell;
}

ClientRecord ClientRecord::around(std::shared_ptr<Tovik> runtime) {
  return ClientRecord{std::move(runtime), std::make_shared<ReceiptMap>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                      rt::process_generation()};
}

bool ClientRecord::in_opening_process() const noexcept { return process == rt::process_generation(); }

OpenedClient::~OpenedClient() {
  if (!record_.runtime) return;
  // Outcomes are dropped on the loop's thread, under the interpreter lock; only one left behind at
  // interpreter exit dies on a worker, which holds no lock and where the runtime's own rule applies.
  if (rt::Runtime::on_worker_thread()) {
    record_.runtime.reset();
    return;
  }
  release_runtime(record_);
}

PyObject* to_python(ClientRecord record) {
  PyObject* type = tovik_client_class().get_or_panic();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) {
    release_runtime(record);
    return nullptr;
  }
  auto* instance = new (&record_of<ClientInstance>(self)) ClientInstance();
  instance->record = std::move(record);
  return self;
}

bool ClientBorrow::from_py(PyObject* self, ClientBorrow& out) {
  PyObject* type = tovik_client_class().get_or_panic();
  if (!type) return false;
  const int is = PyObject_IsInstance(self, type);
  if (is < 0) return false;
  if (is == 0) {
    const std::string name = type_name_of(self);
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'TovikClient'", name.c_str());
    return false;
  }
  auto& instance = record_of<ClientInstance>(self);
  if (!instance.record.in_opening_process()) {
    // Its runtime's threads stayed in the parent: a call would return a future nothing ever resolves.
    PyErr_SetString(PyExc_RuntimeError,
                    "this TovikClient was created in another process (before a fork); it cannot be used in a "
                    "forked child: create the client after the fork, in the process that uses it");
    return false;
  }
  std::int64_t seen = instance.borrows.load(std::memory_order_relaxed);
  do {
    if (seen < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
  } while (!instance.borrows.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire));
  out.instance_ = &instance;
  out.self_ = PyRef::borrow(self);
  return true;
}

ClientBorrow::~ClientBorrow() {
  if (instance_) instance_->borrows.fetch_sub(1, std::memory_order_release);
}

}  // namespace tovik::py
