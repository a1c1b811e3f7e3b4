// _toviklib_testing: a test-only companion module built from the same sources as toviklib, never
// installed. Besides the 22 names of toviklib (its own copies) it offers fake operations that drive the
// bridge and the conversions before any client method exists.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "args.hpp"
#include "bridge.hpp"
#include "client.hpp"
#include "client_frame.hpp"
#include "exceptions.hpp"
#include "failing_new.hpp"
#include "module.hpp"
#include "result_rows.hpp"
#include "rt/runtime.hpp"
#include "util/seconds.hpp"
#include "util/text.hpp"
#include "values.hpp"

namespace tovik::py {
namespace {

using namespace records;

using namespace std::chrono_literals;

// These totals count from module load and nothing here sets them back to zero, so a test has to
// compare a reading before with one after. They are atomic because the sleeps finish on the
// runtime while sleep_stats may be reading them from a Python thread.
std::atomic<std::uint64_t> g_sleeps_completed{0};
std::atomic<std::uint64_t> g_sleeps_aborted{0};

constexpr const char* kModule = "_toviklib_testing";

// Shared by `sleep` and `body`, so the waits of both show up in sleep_stats. Exactly one counter
// moves for each wait that reaches its end; a coroutine destroyed while still suspended moves
// neither.
asio::awaitable<Status> sleep_body(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d.to_chrono());
  // as_tuple hands the timer's error over as a value. With plain use_awaitable a cancelled wait
  // would throw here, and the aborted count below would be skipped.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    g_sleeps_aborted.fetch_add(1);
    co_return fail(Error::unavailable("sleep aborted"));
  }
  g_sleeps_completed.fetch_add(1);
  co_return Status{};
}

constexpr Declaration sleep_decl{"sleep", {"seconds"}};
PyObject* sleep(PyObject*, PyObject* args, PyObject* kwargs) {
  SlotsOf<sleep_decl> slots;
  if (!bind_slots<sleep_decl>(kModule, args, kwargs, slots)) return nullptr;
  double secs = 0;
  if (!convert("seconds", slots[0], secs, extract_secs)) return nullptr;
  // The lambda must stay without captures: its closure dies at the end of this statement, while
  // the coroutine runs on. `secs` is a parameter, so it is copied into the coroutine frame. It is
  // also already a C++ double, so the body touches no Python object. This is the one fake that
  // builds an Outcome itself; the others give spawn_awaitable a Status or Result.
  return spawn_outcome([](double secs) -> asio::awaitable<Outcome> {
    // The range is checked inside the operation, so a number that duration_from_secs refuses fails
    // the awaitable, while a value that is no number at all raises at the call, from convert
    // above.
    auto d = duration_from_secs(secs, "seconds");
    if (!d) co_return Outcome::error(std::move(d).error());
    auto r = co_await sleep_body(*d);
    if (!r) co_return Outcome::error(std::move(r).error());
    co_return Outcome::value(Unit{});
  }(secs));
}

PyObject* sleep_stats(PyObject*, PyObject*) {
  // The two loads are separate, so a sleep that ends between them can appear in the second number
  // but not in a matching first one. The casts are needed because "K" reads an unsigned long long
  // from the variable arguments.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(g_sleeps_completed.load()),
                       static_cast<unsigned long long>(g_sleeps_aborted.load()));
}

asio::awaitable<Status> noop_body() { co_return Status{}; }

PyObject* noop(PyObject*, PyObject*) { return spawn_awaitable(noop_body()); }

asio::awaitable<Status> fail_body(Error e) { co_return fail(std::move(e)); }

constexpr Declaration fail_decl{"fail", {"kind", "message", {"retryable", kNone}}};
// `kind` is the number of an ErrorKind, not its name. Bad arguments raise at the call; a valid
// kind gives an awaitable that fails later.
PyObject* fail_with(PyObject*, PyObject* args, PyObject* kwargs) {
  SlotsOf<fail_decl> slots;
  if (!bind_slots<fail_decl>(kModule, args, kwargs, slots)) return nullptr;
  std::uint8_t kind = 0;
  std::string message;
  std::optional<bool> retryable;
  if (!convert("kind", slots[0], kind, extract_u8_arg) || !convert("message", slots[1], message, extract_text) ||
      !convert("retryable", slots[2], retryable, extract_optional_flag)) {
    return nullptr;
  }
  // A placeholder that never reaches the caller: each case below replaces it, and the default
  // returns.
  Error e = Error::invalid("");
  switch (static_cast<ErrorKind>(kind)) {
    case ErrorKind::Config: e = Error::config(message); break;
    case ErrorKind::Unavailable: e = Error::unavailable(message); break;
    // The message is still required and converted for this kind, but it is dropped because
    // not_found takes none.
    case ErrorKind::NotFound: e = Error::not_found(); break;
    case ErrorKind::Precondition: e = Error::precondition(message); break;
    case ErrorKind::Limit: e = Error::limit(message); break;
    case ErrorKind::Invalid: e = Error::invalid(message); break;
    // The one kind that uses `retryable`; left out or None, it counts as false. The second text
    // lets a test check that an error's source stays out of what Python sees.
    case ErrorKind::Backend: e = Error::backend(message, "a source that must not show", retryable.value_or(false)); break;
    default: PyErr_SetString(PyExc_ValueError, "no such error kind"); return nullptr;
  }
  return spawn_awaitable(fail_body(std::move(e)));
}

asio::awaitable<Status> throw_body(std::optional<std::string> message) {
  // Going through the executor first makes the throw happen after a suspension, when the coroutine
  // is resumed by the runtime, and not during its first uninterrupted run.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // Two sorts of exception: with a message, one derived from std::exception that carries text;
  // without, a bare int that a handler for std::exception does not catch.
  if (message) throw std::runtime_error(*message);
  throw 42;
}

constexpr Declaration throw_decl{"throw", {{"message", kNone}}};
PyObject* throw_in_operation(PyObject*, PyObject* args, PyObject* kwargs) {
  SlotsOf<throw_decl> slots;
  if (!bind_slots<throw_decl>(kModule, args, kwargs, slots)) return nullptr;
  std::optional<std::string> message;
  if (!convert("message", slots[0], message, extract_optional_text)) return nullptr;
  return spawn_awaitable(throw_body(std::move(message)));
}

// Counts from WallTime's zero point, and both parts add up: at(1, 500'000'000) is 1.5 seconds
// after it, and at(-5) is five seconds before it.
WallTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return WallTime{} + std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

BlobInfo sample_blob(std::string key, std::uint64_t size, Meta meta) {
  return BlobInfo{std::move(key), "text/plain", "\"etag-1\"", size, at(1, 500'000'000), std::move(meta)};
}

// The type passed in picks the conversion: ready(true) becomes a Result<bool>,
// ready(std::string(...)) a Result<std::string>. `value` is taken by value so that it lives in the
// coroutine frame until it is moved out.
template <class T>
asio::awaitable<Result<T>> ready(T value) {
  co_return std::move(value);
}

// Canned results of every kind, with the edge values the tests look for.
constexpr Declaration result_decl{"result", {"kind"}};
// Each canned value is built here, during the call, and only its delivery goes through the bridge.
// An unknown kind therefore raises ValueError at once and gives no awaitable.
PyObject* result(PyObject*, PyObject* args, PyObject* kwargs) {
  SlotsOf<result_decl> slots;
  if (!bind_slots<result_decl>(kModule, args, kwargs, slots)) return nullptr;
  std::string k;
  if (!convert("kind", slots[0], k, extract_text)) return nullptr;
  if (k == "unit") return spawn_awaitable(noop_body());
  if (k == "true") return spawn_awaitable(ready(true));
  // Six bytes but five characters, since the two escaped bytes are one accented letter in UTF-8. A
  // conversion that mixed up bytes and characters would show.
  if (k == "text") return spawn_awaitable(ready(std::string("h\xc3\xa9llo")));
  if (k == "none") return spawn_awaitable(ready(std::optional<std::string>()));
  // The length of 2 is needed: built from the literal alone, the string would stop at the leading
  // zero byte and be empty.
  if (k == "bytes") return spawn_awaitable(ready(Bytes(std::string("\x00\xff", 2))));
  if (k == "i64") return spawn_awaitable(ready(std::numeric_limits<std::int64_t>::min()));
  // Above the signed 64-bit range: a conversion through a signed integer would give -1.
  if (k == "u64") return spawn_awaitable(ready(std::numeric_limits<std::uint64_t>::max()));
  if (k == "list_opt_text") {
    return spawn_awaitable(ready(std::vector<std::optional<std::string>>{"a", std::nullopt, "c"}));
  }
  if (k == "job") {
    // The 0xff byte is not valid UTF-8, so this payload survives only as bytes. The last field is
    // a fresh random id on each call, so a test can check its form but not its value.
    Job job{*Uuid::parse("6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b"), "emails", Bytes(std::string("h\xffi")), 1, 5,
            at(1'700'000'000, 250'000'000), Uuid::random_v4()};
    return spawn_awaitable(ready(to_row(std::move(job), "6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b:0")));
  }
  if (k == "api_key") return spawn_awaitable(ready(to_row(ApiKey{"id-1", "tk_secret", "", at(2)})));
  if (k == "api_key_info") return spawn_awaitable(ready(to_row(ApiKeyInfo{"id-1", "owner", "ci"})));
  if (k == "session_info") return spawn_awaitable(ready(to_row(SessionInfo{"u1", at(-5), at(2)})));
  if (k == "decision_granted") {
    // Seconds and nanoseconds are separate fields, so this duration is 1.5 seconds. The absent
    // last field is the counterpart of the 0.25 seconds in the refused decision below.
    return spawn_awaitable(ready(to_row(Decision{true, 10, 9, Duration{1, 500'000'000}, std::nullopt})));
  }
  if (k == "decision_refused") {
    return spawn_awaitable(ready(to_row(Decision{false, 10, 0, Duration{60, 0}, Duration{0, 250'000'000}})));
  }
  if (k == "queue_depth") {
    // 2^32 + 1 would turn into 1 if it were cut to 32 bits anywhere on the way.
    return spawn_awaitable(ready(to_row(QueueDepth{(1ull << 32) + 1, std::numeric_limits<std::uint64_t>::max(), 0})));
  }
  if (k == "scan_page") return spawn_awaitable(ready(to_row(ScanPage{{"a", "b"}, "ns:b"})));
  if (k == "scan_page_done") return spawn_awaitable(ready(to_row(ScanPage{{}, std::nullopt})));
  if (k == "blob_info") {
    // 2^53 + 1 is the first whole number a double cannot hold: a detour through one would return
    // 9007199254740992 in place of 9007199254740993.
    return spawn_awaitable(ready(to_row(sample_blob("k", (1ull << 53) + 1, {{"a", "1"}, {"b", "2"}}))));
  }
  if (k == "blob_info_bare") return spawn_awaitable(ready(to_row(sample_blob("k", 0, {}))));
  if (k == "blob_list_page") {
    return spawn_awaitable(ready(
        to_row(BlobListPage{{sample_blob("k1", 1, {{"x", "y"}}), sample_blob("k2", 2, {})}, "ns:k2"})));
  }
  if (k == "schedule_page") {
    // The two entries cover both states of the optional fields: the first has its third and fifth
    // set, the second has neither.
    SchedulePage page{{ScheduleInfo{"nightly", "jobs", "0 3 * * *", at(120), at(60)},
                       ScheduleInfo{"at:6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b", "jobs", std::nullopt, at(30), std::nullopt}},
                      std::nullopt};
    return spawn_awaitable(ready(to_row(std::move(page))));
  }
  if (k == "backend_info") {
    return spawn_awaitable(ready(to_row(BackendInfo{"kv", "memory", false, "in-process, not shared across replicas"})));
  }
  PyErr_Format(PyExc_ValueError, "no canned result %s", k.c_str());
  return nullptr;
}

// The binder alone: returns {name: value} for the parameters that were given.
PyObject* bind_probe(PyObject*, PyObject* args) {
  const char* method = nullptr;
  PyObject* names = nullptr;
  Py_ssize_t required = 0;
  PyObject* call_args = nullptr;
  PyObject* call_kwargs = nullptr;
  if (!PyArg_ParseTuple(args, "sOnOO", &method, &names, &required, &call_args, &call_kwargs)) return nullptr;
  // `sig.params` holds bare pointers into these strings, so `owned` must outlive `sig` and must
  // not change once the pointers are taken.
  std::vector<std::string> owned;
  if (!extract_str_list_arg(names, owned)) return nullptr;
  Signature sig{"TovikClient", method, {}, static_cast<std::size_t>(required)};
  for (const auto& n : owned) sig.params.push_back(n.c_str());
  std::vector<PyObject*> slots(sig.params.size());
  // A C function called without keywords receives a null kwargs, so a None from the test is turned
  // into null to look the same to the binder.
  if (!bind_arguments(sig, call_args, call_kwargs == Py_None ? nullptr : call_kwargs, slots)) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A null slot is a parameter that was not given; it is left out of the dict, which tells it
    // apart from one given as None. The dict takes its own reference to the value.
    if (slots[i] && PyDict_SetItemString(out.get(), sig.params[i], slots[i]) != 0) return nullptr;
  }
  return out.release();
}

// One conversion of the catalogue applied to `value` as the parameter named `name`; returns the
// converted value back as Python sees it.
PyObject* convert_probe(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  PyObject* value = nullptr;
  // Parsing leaves this default alone when the optional third argument is missing.
  const char* name = "value";
  if (!PyArg_ParseTuple(args, "sO|s", &kind, &value, &name)) return nullptr;
  const std::string k = kind;
  if (k == "text") {
    std::string out;
    if (!convert(name, value, out, extract_text)) return nullptr;
    return to_python(out);
  }
  if (k == "optional_text") {
    std::optional<std::string> out;
    if (!convert(name, value, out, extract_optional_text)) return nullptr;
    return to_python(out);
  }
  if (k == "text_list") {
    std::vector<std::string> out;
    if (!convert(name, value, out, extract_str_list_arg)) return nullptr;
    return to_python(out);
  }
  if (k == "bytes") {
    Bytes out;
    if (!convert(name, value, out, extract_data_arg)) return nullptr;
    return to_python(out);
  }
  if (k == "byte_sequence") {
    std::string out;
    if (!convert(name, value, out, extract_byte_sequence)) return nullptr;
    // Wrapped in Bytes so that the bytes overload is chosen; a plain std::string would come back
    // as a str.
    return to_python(Bytes(std::move(out)));
  }
  if (k == "i64") {
    std::int64_t out = 0;
    if (!convert(name, value, out, extract_i64_arg)) return nullptr;
    return to_python(out);
  }
  if (k == "u64") {
    std::uint64_t out = 0;
    if (!convert(name, value, out, extract_max_bytes_arg)) return nullptr;
    return to_python(out);
  }
  if (k == "u32") {
    std::uint32_t out = 0;
    if (!convert(name, value, out, extract_u32_arg)) return nullptr;
    return to_python(out);
  }
  if (k == "u8") {
    std::uint8_t out = 0;
    if (!convert(name, value, out, extract_u8_arg)) return nullptr;
    // to_python has no overload for std::uint8_t, and without the cast the call would be ambiguous
    // between the other number types.
    return to_python(static_cast<std::uint32_t>(out));
  }
  if (k == "secs") {
    double out = 0;
    if (!convert(name, value, out, extract_secs)) return nullptr;
    return to_python(out);
  }
  if (k == "optional_secs") {
    std::optional<double> out;
    if (!convert(name, value, out, extract_optional_secs)) return nullptr;
    return to_python(out);
  }
  if (k == "flag") {
    bool out = false;
    if (!convert(name, value, out, extract_flag)) return nullptr;
    return to_python(out);
  }
  if (k == "optional_flag") {
    std::optional<bool> out;
    if (!convert(name, value, out, extract_optional_flag)) return nullptr;
    return to_python(out);
  }
  PyErr_Format(PyExc_ValueError, "no conversion %s", kind);
  return nullptr;
}

// The seconds check of method bodies, run synchronously: (secs, nanos) or the InvalidError.
PyObject* duration_probe(PyObject*, PyObject* args) {
  double secs = 0;
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "ds", &secs, &name)) return nullptr;
  auto d = duration_from_secs(secs, name);
  if (!d) {
    PyRef exc = PyRef::steal(to_py_err(std::move(d).error()));
    // PyErr_SetObject takes its own references to the type and the instance, so `exc` can still
    // release the one it holds.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  }
  return Py_BuildValue("(KI)", static_cast<unsigned long long>(d->secs), static_cast<unsigned>(d->nanos));
}

PyObject* lossy(PyObject*, PyObject* data) {
  Bytes bytes;
  if (!extract_data_arg(data, bytes)) return nullptr;
  return to_python(utf8_lossy(bytes.view()));
}

PyObject* runtime_built(PyObject*, PyObject*) { return to_python(rt::runtime_built()); }

// A body of `size` bytes, after `seconds`: a result large enough for the bridge to copy off the loop.
constexpr Declaration body_decl{"body", {"size", "seconds"}};
PyObject* body(PyObject*, PyObject* args, PyObject* kwargs) {
  SlotsOf<body_decl> slots;
  if (!bind_slots<body_decl>(kModule, args, kwargs, slots)) return nullptr;
  std::uint64_t size = 0;
  double secs = 0;
  if (!convert("size", slots[0], size, extract_max_bytes_arg) || !convert("seconds", slots[1], secs, extract_secs)) {
    return nullptr;
  }
  // As in `sleep`, values go in as parameters and not captures. A refused duration or an aborted
  // wait ends the operation with that error before any body is made.
  return spawn_awaitable([](std::uint64_t size, double secs) -> asio::awaitable<Result<Bytes>> {
    TOVIK_CO_ASSIGN_OR_RETURN(Duration d, duration_from_secs(secs, "seconds"));
    TOVIK_CO_TRY(co_await sleep_body(d));
    // The body is allocated only after the wait, so a size that cannot be had throws inside the
    // operation and not at the call. A size of 3 gives b"xxx".
    co_return Bytes(std::string(size, 'x'));
  }(size, secs));
}

PyObject* fail_allocations(PyObject*, PyObject* on) {
  // The switch belongs to the calling thread, so the same thread has to turn it off again.
  // Operations that run on the runtime's own threads keep allocating.
  testing::fail_allocations_here(PyObject_IsTrue(on) == 1);
  Py_RETURN_NONE;
}

// The opening check of every client method, applied to any object.
PyObject* borrow_client(PyObject*, PyObject* self) {
  ClientBorrow borrow;
  if (!ClientBorrow::from_py(self, borrow)) return nullptr;
  Py_RETURN_TRUE;
}

// A method table stores two-argument functions, but these take a third for keywords. Going through
// void (*)() avoids the warning about mismatched function types. METH_KEYWORDS must accompany it,
// since that flag makes the interpreter pass the third argument.
#define TOVIK_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The interpreter keeps pointers to these entries, so the table must have static storage, and the
// null entry marks its end.
PyMethodDef g_functions[] = {
    {"sleep", TOVIK_KW(sleep), METH_VARARGS | METH_KEYWORDS, "Awaitable: () after `seconds`."},
    {"sleep_stats", sleep_stats, METH_NOARGS, "(completed, aborted) sleeps so far."},
    {"noop", noop, METH_NOARGS, "Awaitable: () at once."},
    {"fail", TOVIK_KW(fail_with), METH_VARARGS | METH_KEYWORDS, "Awaitable failing with Error(kind, message)."},
    {"throw", TOVIK_KW(throw_in_operation), METH_VARARGS | METH_KEYWORDS, "Awaitable whose operation throws."},
    {"result", TOVIK_KW(result), METH_VARARGS | METH_KEYWORDS, "Awaitable: a canned result of a kind."},
    {"bind", bind_probe, METH_VARARGS, "bind(method, params, required, args, kwargs) -> dict"},
    {"convert", convert_probe, METH_VARARGS, "convert(kind, value, name='value')"},
    {"duration_from_secs", duration_probe, METH_VARARGS, "(secs, nanos) or InvalidError"},
    {"lossy", lossy, METH_O, "utf8_lossy of bytes"},
    {"runtime_built", runtime_built, METH_NOARGS, "Whether this copy built its runtime."},
    {"body", TOVIK_KW(body), METH_VARARGS | METH_KEYWORDS, "Awaitable: `size` bytes after `seconds`."},
    {"fail_allocations", fail_allocations, METH_O, "While true, this thread's C++ allocations fail."},
    {"borrow_client", borrow_client, METH_O, "TovikClient::from_py on an object."},
    {nullptr, nullptr, 0, nullptr},
};

// The shared set-up runs first; if it fails, the fake operations are not added and the import
// fails.
bool testing_init(PyObject* module) {
  return module_init(module) && PyModule_AddFunctions(module, g_functions) == 0;
}

// The method table is null here because testing_init adds the functions itself, after the shared
// set-up.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_toviklib_testing", "", 0, nullptr, nullptr, nullptr, nullptr,
                            nullptr};
ModuleCell g_cell;

}  // namespace
}  // namespace tovik::py

// The interpreter looks for "PyInit_" followed by the module's name, and that name starts with an
// underscore, hence the two in a row.
PyMODINIT_FUNC PyInit__toviklib_testing() {
  return tovik::py::init_single_phase(&tovik::py::g_module_def, tovik::py::testing_init, tovik::py::g_cell);
}
