// The methods that act on the runtime as a whole: init, init_from, maintain, backend_report and
// postgres_url.
#include <string>
#include <vector>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "config_file.hpp"
#include "result_rows.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {
namespace {

// The file is read here, on the worker, with blocking I/O: it is small and read once per client.
asio::awaitable<Result<OpenedClient>> init_body(std::string path) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::string text, read_config_file(path));
  path = std::string();
  TOVIK_CO_ASSIGN_OR_RETURN(std::shared_ptr<Tovik> runtime, co_await Tovik::init(std::move(text)));
  co_return OpenedClient(ClientRecord::around(std::move(runtime)));
}

asio::awaitable<Status> maintain_body(std::shared_ptr<Tovik> runtime) { co_return co_await runtime->maintain_once(); }

}  // namespace

PyObject* client_init(PyObject*, PyObject*) { return spawn_awaitable(init_body("tovik.toml")); }

PyObject* client_init_from(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig{kClientClass, "init_from", {"path"}, 1};
  PyObject* slots[1];
  if (!bind_arguments(sig, args, kwargs, std::span<PyObject*>(slots, 1))) return nullptr;
  std::string path;
  if (!convert("path", slots[0], path, extract_text)) return nullptr;
  return spawn_awaitable(init_body(std::move(path)));
}

PyObject* client_maintain(PyObject* self, PyObject*) {
  ClientBorrow client;
  if (!ClientBorrow::from_py(self, client)) return nullptr;
  return spawn_awaitable(maintain_body(runtime_of(client)));
}

PyObject* client_backend_report(PyObject* self, PyObject*) {
  ClientBorrow client;
  if (!ClientBorrow::from_py(self, client)) return nullptr;
  std::vector<BackendInfoRow> rows;
  for (BackendInfo& info : client.record().runtime->backend_report()) rows.push_back(to_row(std::move(info)));
  return to_python(rows);
}

PyObject* client_postgres_url(PyObject* self, PyObject*) {
  ClientBorrow client;
  if (!ClientBorrow::from_py(self, client)) return nullptr;
  return new_str(client.record().runtime->postgres_url());
}

}  // namespace tovik::py
