#pragma once

// What the client methods share: binding their arguments, borrowing the client, and the runtime handle
// each operation takes with it.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "args.hpp"
#include "bridge.hpp"
#include "client.hpp"
#include "runtime/tovik.hpp"
#include "py.hpp"

namespace tovik::py {

// The name the binding's messages give the class ("TovikClient.kv_get() missing ...").
inline constexpr const char* kClientClass = "TovikClient";

// The opening of an instance method that takes arguments: binds them to one slot per parameter, then
// borrows the client. False with the exception set when either fails; nothing has started then.
template <std::size_t N>
bool open_call(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs, PyObject* (&slots)[N],
               ClientBorrow& client) {
  return bind_arguments(sig, args, kwargs, std::span<PyObject*>(slots, N)) && ClientBorrow::from_py(self, client);
}

// The operation's own handle of the runtime: the client may be collected while it runs.
inline std::shared_ptr<Tovik> runtime_of(const ClientBorrow& client) { return client.record().runtime; }

// The methods with a single text `key` parameter differ only in their body.
template <class Body>
PyObject* key_only(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs, Body body) {
  PyObject* slots[1];
  ClientBorrow client;
  if (!open_call(sig, self, args, kwargs, slots, client)) return nullptr;
  std::string key;
  if (!convert("key", slots[0], key, extract_text)) return nullptr;
  return spawn_awaitable(body(runtime_of(client), std::move(key)));
}

}  // namespace tovik::py
