#include "client.hpp"

#include <string>

#include "exceptions.hpp"

namespace tovik::py {
namespace {

constexpr const char* kDoc =
    "A Tovik client: one Postgres pool, every primitive, driven on a shared async\n"
    "runtime. Construct with `await TovikClient.init()`, which reads `tovik.toml`.";

PyObject* make_type() {
  return create_heap_type(instance_parts<ClientInstance>("builtins.TovikClient", kDoc, nullptr));
}

}  // namespace

TypeCell& tovik_client_class() {
  static TypeCell* cell = new TypeCell("TovikClient", make_type);
  return *cell;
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
