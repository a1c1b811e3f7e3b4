// The methods that act on the runtime as a whole: init, init_from, maintain, backend_report and
// postgres_url.
#include <string>
#include <vector>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "config_file.hpp"
#include "result_rows.hpp"
#include "rt/refusal_error.hpp"
#include "rt/runtime.hpp"
#include "values.hpp"

namespace tovik::py {
namespace {

// The file is read here, on the worker, with blocking I/O: it is small and read once per client.
asio::awaitable<Result<OpenedClient>> init_body(std::string path) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::string text, read_config_file(path));
  path = std::string();
  TOVIK_CO_ASSIGN_OR_RETURN(std::shared_ptr<Tovik> runtime, co_await Tovik::init(std::move(text)));
  co_return OpenedClient(ClientRecord::around(std::move(runtime)));
}

// Start-up reports a runtime the machine refused (no threads to spare) as it reports its other steps,
// from the awaitable; a later start-up in the same process tries again. Without a running loop it
// raises asyncio's RuntimeError first, as every other method does, and builds nothing: no thread is
// started and no file read for a call that cannot be awaited.
PyObject* start_up(std::string path) {
  if (!has_running_loop()) return nullptr;
  if (rt::Started<rt::Runtime*> runtime = rt::start_runtime(); !runtime) {
    return completed_awaitable(Result<OpenedClient>(fail(rt::refusal_error(runtime.error(), ErrorKind::Config))));
  }
  return spawn_awaitable(init_body(std::move(path)));
}

asio::awaitable<Status> maintain_body(std::shared_ptr<Tovik> runtime) { co_return co_await runtime->maintain_once(); }

constexpr Declaration<0> init_decl = no_arguments(
    "init",
    "Read `tovik.toml` from the current directory and instantiate the runtime from it\n"
    "(mirrors the runtime's `Tovik::init`). The file is the single source of configuration; its\n"
    "string values may reference the environment as `${VAR}` / `${VAR:-default}`. Migrates\n"
    "the system database at startup. `await` it.");
PyObject* init_op() { return start_up("tovik.toml"); }

constexpr Declaration init_from_decl{"init_from", {"path"},
                                     "Like `init`, but reads the `tovik.toml` at `path` instead of the one in the current\n"
                                     "directory. `await` it."};
PyObject* init_from_op(std::string path) { return start_up(std::move(path)); }

constexpr Declaration<0> maintain_decl = no_arguments(
    "maintain",
    "Run periodic housekeeping once: sweep expired kv keys, settled/dead queue\n"
    "jobs, stale ratelimit buckets, and expired sessions. Call on an interval\n"
    "alongside `run_scheduler_once` (mirrors the runtime's `Tovik::maintain` loop).");
PyObject* maintain_op(const ClientRecord& client) { return spawn_awaitable(maintain_body(client.runtime)); }

constexpr Declaration<0> backend_report_decl = no_arguments(
    "backend_report", "A backend report: which provider powers each primitive (for health pages/logs).");
PyObject* backend_report_op(const ClientRecord& client) {
  std::vector<BackendInfoRow> rows;
  for (BackendInfo& info : client.runtime->backend_report()) rows.push_back(to_row(std::move(info)));
  return to_python(rows);
}

constexpr Declaration<0> postgres_url_decl = no_arguments(
    "postgres_url",
    "The resolved connection string of Tovik's system database \u2014 the configured\n"
    "`[postgres] url`, or the DSN an embedded server minted at init. Contains\n"
    "credentials; use it to point the app's own tables/pool at the same database\n"
    "(the only way to reach an embedded server from outside Tovik).");
PyObject* postgres_url_op(const ClientRecord& client) { return new_str(client.runtime->postgres_url()); }

}  // namespace

namespace methods {
constinit const ClientMethod client_init = static_method<init_decl, init_op>();
constinit const ClientMethod client_init_from = static_method<init_from_decl, init_from_op>();
constinit const ClientMethod client_maintain = client_method<maintain_decl, maintain_op>();
constinit const ClientMethod client_backend_report = sync_client_method<backend_report_decl, backend_report_op>();
constinit const ClientMethod client_postgres_url = sync_client_method<postgres_url_decl, postgres_url_op>();
}  // namespace methods

}  // namespace tovik::py
