// The object-store methods: each converts its arguments on the calling thread and awaits one operation
// of the runtime's BlobProvider. Every rule on keys, sizes, expiries and signatures is the provider's.
#include <cstdint>
#include <optional>
#include <string>

#include "blob/provider.hpp"
#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "result_rows.hpp"
#include "util/seconds.hpp"
#include "values.hpp"

namespace tovik::py {

// metadata: None, or a dict (or subclass) of str to str; a repeated key text keeps the later value.
template <>
struct Converter<std::optional<Meta>> {
  // None succeeds without writing to `out`, so the caller must pass in an empty optional for None
  // to mean absent.
  static bool convert(PyObject* o, std::optional<Meta>& out) {
    if (o == Py_None) return true;
    // Subclasses of dict pass, but other mappings do not: PyDict_Next below works on real dicts
    // only.
    if (!PyDict_Check(o)) {
      // Held in a local so that the pointer given to PyErr_Format stays valid while the message is
      // formatted.
      const std::string name = type_name_of(o);
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", name.c_str());
      return false;
    }
    // Pairs are gathered here and moved to `out` only after the last one, so a failure midway
    // leaves `out` as it was.
    Meta meta;
    // PyDict_Next lends these two references; they are neither kept past the iteration nor
    // released.
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Must be zero before the first PyDict_Next; after that it is the iterator's own state, not an
    // index to compute with.
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      std::string k;
      std::string v;
      // The key is read first, and one bad item rejects the whole dict: with `{"a": "1", "b": 2}`
      // the pair for "a" is already in `meta` when 2 fails, and it is discarded with it.
      if (!extract_text(key, k) || !extract_text(value, v)) return false;
      // A plain insert would keep the earlier value when two keys give the same text; this
      // overwrites it.
      meta.insert_or_assign(std::move(k), std::move(v));
    }
    // An empty dict arrives here as a present but empty Meta, which blob_put_body then treats just
    // as it does None.
    out = std::move(meta);
    return true;
  }
};

namespace {

// Serves both blob_put and blob_put_object; the former passes no metadata. The frame owns `data`,
// so the upload does not depend on the caller's Python object staying alive.
asio::awaitable<Result<Unit>> blob_put_body(std::shared_ptr<Tovik> rt, std::string key, Bytes data,
                                            std::optional<std::string> content_type, std::optional<Meta> metadata) {
  // Missing metadata becomes an empty Meta, so the provider cannot tell None from `{}`. A missing
  // content type stays missing, and what to use instead is left to the provider.
  PutOptions options{std::move(content_type), metadata ? std::move(*metadata) : Meta{}};
  // Only failure matters here: it ends the coroutine with the provider's error, and success falls
  // through to the Unit that Python sees as `()`.
  TOVIK_CO_TRY(co_await rt->blob()->put(std::move(key), std::move(data), std::move(options)));
  co_return Unit{};
}

// Keep the value type exactly std::optional<Bytes>. Outcome's body() recognises it by type and
// lets the bridge copy the bytes elsewhere than on the loop's thread; wrapped in another struct, a
// large object would be copied on the loop's thread.
asio::awaitable<Result<std::optional<Bytes>>> blob_get_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->blob()->get(std::move(key));
}

asio::awaitable<Result<std::optional<BlobInfoRow>>> blob_head_body(std::shared_ptr<Tovik> rt, std::string key) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<BlobInfo> info, co_await rt->blob()->head(std::move(key)));
  // A missing object is a successful empty answer, so it gives None; exceptions are kept for
  // requests that failed.
  if (!info) co_return std::optional<BlobInfoRow>();
  co_return std::optional<BlobInfoRow>(to_row(std::move(*info)));
}

asio::awaitable<Result<std::optional<std::string>>> blob_content_type_body(std::shared_ptr<Tovik> rt, std::string key) {
  // Asks for the object's metadata with head rather than fetching its bytes. Each call is a
  // provider request of its own, so a caller who wants several fields does better with one
  // blob_head.
  TOVIK_CO_ASSIGN_OR_RETURN(std::optional<BlobInfo> info, co_await rt->blob()->head(std::move(key)));
  if (!info) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(info->content_type));
}

// The provider's method is named `del` because `delete` is a reserved word in C++. Its bool is
// handed on unchanged.
asio::awaitable<Result<bool>> blob_delete_body(std::shared_ptr<Tovik> rt, std::string key) {
  co_return co_await rt->blob()->del(std::move(key));
}

// An absent cursor is passed on as absent and asks for the first page; to go on, the caller sends
// back the `cursor` of the page just received, with the same prefix.
asio::awaitable<Result<BlobListPageRow>> blob_list_body(std::shared_ptr<Tovik> rt, std::string prefix,
                                                        std::optional<std::string> cursor, std::uint32_t limit) {
  TOVIK_CO_ASSIGN_OR_RETURN(BlobListPage page, co_await rt->blob()->list(std::move(prefix), std::move(cursor), limit));
  co_return to_row(std::move(page));
}

// The sign and range of expires_seconds are judged on await, before the provider is called.
asio::awaitable<Result<std::string>> blob_presign_upload_body(std::shared_ptr<Tovik> rt, std::string key,
                                                              double expires_seconds, std::uint64_t max_bytes) {
  // A rejected number ends the coroutine here, so no URL is signed for it. The error surfaces
  // through the future, not at the call.
  TOVIK_CO_ASSIGN_OR_RETURN(Duration expiry, duration_from_secs(expires_seconds, "expires_seconds"));
  co_return co_await rt->blob()->presign_upload(std::move(key), expiry, max_bytes);
}

asio::awaitable<Result<std::string>> blob_presign_download_body(std::shared_ptr<Tovik> rt, std::string key,
                                                                double expires_seconds) {
  // The same check as for uploads, under the same argument name; a download has no `max_bytes` to
  // pass along.
  TOVIK_CO_ASSIGN_OR_RETURN(Duration expiry, duration_from_secs(expires_seconds, "expires_seconds"));
  co_return co_await rt->blob()->presign_download(std::move(key), expiry);
}

// `expires_epoch` reaches the provider as the integer it came as, unlike the `expires_seconds` of
// the presign methods, which is a length of time and goes through duration_from_secs. A signature
// that does not match gives False, not an exception.
asio::awaitable<Result<bool>> blob_verify_presign_body(std::shared_ptr<Tovik> rt, std::string method, std::string key,
                                                       std::int64_t expires_epoch, std::uint64_t max_bytes,
                                                       std::string sig) {
  co_return co_await rt->blob()->verify_presign(std::move(method), std::move(key), expires_epoch, max_bytes,
                                                std::move(sig));
}

// Offers no metadata parameter; callers who need one use blob_put_object.
constexpr Declaration blob_put_decl{"blob_put",
                                    {"key", "data", {"content_type", kNone}},
                                    "Store an object from raw `bytes` (binary-safe; no base64 needed)."};
PyObject* blob_put_op(const ClientRecord& client, std::string key, Bytes data, std::optional<std::string> content_type) {
  // The nullopt stands for the metadata, which makes this call equal to blob_put_object with
  // `metadata=None`.
  return spawn_awaitable(
      blob_put_body(client.runtime, std::move(key), std::move(data), std::move(content_type), std::nullopt));
}

constexpr Declaration blob_put_object_decl{
    "blob_put_object",
    {"key", "data", {"content_type", kNone}, {"metadata", kNone}},
    "Store an object from raw `bytes` with optional content type and user metadata."};
// `data` and `metadata` can both be large, so they are moved at each step from here into the
// coroutine's frame; neither may be read again in this function.
PyObject* blob_put_object_op(const ClientRecord& client, std::string key, Bytes data,
                             std::optional<std::string> content_type, std::optional<Meta> metadata) {
  return spawn_awaitable(blob_put_body(client.runtime, std::move(key), std::move(data), std::move(content_type),
                                       std::move(metadata)));
}

constexpr Declaration blob_get_decl{"blob_get", {"key"}, "Fetch an object as raw `bytes`, or `None`."};
PyObject* blob_get_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(blob_get_body(client.runtime, std::move(key)));
}

constexpr Declaration blob_head_decl{"blob_head", {"key"},
                                     "The object's full metadata as a `BlobInfo`, or `None` if it does not exist."};
PyObject* blob_head_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(blob_head_body(client.runtime, std::move(key)));
}

constexpr Declaration blob_content_type_decl{"blob_content_type", {"key"}};
PyObject* blob_content_type_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(blob_content_type_body(client.runtime, std::move(key)));
}

constexpr Declaration blob_delete_decl{"blob_delete", {"key"}};
PyObject* blob_delete_op(const ClientRecord& client, std::string key) {
  return spawn_awaitable(blob_delete_body(client.runtime, std::move(key)));
}

// `limit` defaults to 100 when left out, while a missing `cursor` arrives as an empty optional.
// `prefix` is required, even to list everything.
constexpr Declaration blob_list_decl{
    "blob_list",
    {"prefix", {"cursor", kNone}, {"limit", 100}},
    "Up to `limit` objects under `prefix`, in lexicographic key order, with cursor\n"
    "pagination. Returns a `BlobListPage` (`items` plus a next-page `cursor`)."};
PyObject* blob_list_op(const ClientRecord& client, std::string prefix, std::optional<std::string> cursor,
                       std::uint32_t limit) {
  return spawn_awaitable(blob_list_body(client.runtime, std::move(prefix), std::move(cursor), limit));
}

// None of the three has a default: the caller has to choose both a lifetime and a size limit for
// each upload URL.
constexpr Declaration blob_presign_upload_decl{"blob_presign_upload", {"key", "expires_seconds", "max_bytes"}};
PyObject* blob_presign_upload_op(const ClientRecord& client, std::string key, double expires_seconds,
                                 std::uint64_t max_bytes) {
  return spawn_awaitable(blob_presign_upload_body(client.runtime, std::move(key), expires_seconds, max_bytes));
}

constexpr Declaration blob_presign_download_decl{"blob_presign_download", {"key", "expires_seconds"}};
PyObject* blob_presign_download_op(const ClientRecord& client, std::string key, double expires_seconds) {
  return spawn_awaitable(blob_presign_download_body(client.runtime, std::move(key), expires_seconds));
}

constexpr Declaration blob_verify_presign_decl{
    "blob_verify_presign",
    {"method", "key", "expires_epoch", "max_bytes", "sig"},
    "Verify a presigned URL's query params against the signing secret. Returns\n"
    "`True` only if the signature matches and the URL has not expired."};
// The three strings and the two integers could each be swapped among themselves and still compile,
// so the order has to match the declaration, the body and the provider's verify_presign.
PyObject* blob_verify_presign_op(const ClientRecord& client, std::string method, std::string key,
                                 std::int64_t expires_epoch, std::uint64_t max_bytes, std::string sig) {
  return spawn_awaitable(blob_verify_presign_body(client.runtime, std::move(method), std::move(key), expires_epoch,
                                                  max_bytes, std::move(sig)));
}

}  // namespace

namespace methods {
// Each entry ties a declaration to its op as template arguments, so both must be known at compile
// time. A new method needs its declaration, its op and an entry here.
constinit const ClientMethod blob_put = client_method<blob_put_decl, blob_put_op>();
constinit const ClientMethod blob_put_object = client_method<blob_put_object_decl, blob_put_object_op>();
constinit const ClientMethod blob_get = client_method<blob_get_decl, blob_get_op>();
constinit const ClientMethod blob_head = client_method<blob_head_decl, blob_head_op>();
constinit const ClientMethod blob_content_type = client_method<blob_content_type_decl, blob_content_type_op>();
constinit const ClientMethod blob_delete = client_method<blob_delete_decl, blob_delete_op>();
constinit const ClientMethod blob_list = client_method<blob_list_decl, blob_list_op>();
constinit const ClientMethod blob_presign_upload = client_method<blob_presign_upload_decl, blob_presign_upload_op>();
constinit const ClientMethod blob_presign_download =
    client_method<blob_presign_download_decl, blob_presign_download_op>();
// Although it only answers True or False, this op returns a future as the others here do, so
// Python code has to await it: an unawaited future is truthy whatever the answer.
constinit const ClientMethod blob_verify_presign = client_method<blob_verify_presign_decl, blob_verify_presign_op>();
}  // namespace methods

}  // namespace tovik::py
