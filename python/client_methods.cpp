#include "client_methods.hpp"

#include <array>
#include <string>
#include <utility>

#include "client_frame.hpp"
#include "exceptions.hpp"

namespace tovik::py {
namespace {

// A method whose family has not landed: its text signature and documentation are kept here until
// then, and calling it raises NotImplementedError naming its primitive.
struct NotBuilt {
  const char* name;
  const char* signature;  // the text signature, name included
  const char* doc;        // empty: the documentation is the signature alone
  const char* primitive;
  bool no_args;  // the interpreter refuses any argument
};

struct MethodSpec {
  const ClientMethod* built;  // null: not built
  NotBuilt not_built;
};

constexpr MethodSpec built(const ClientMethod& method) { return {&method, {}}; }
constexpr MethodSpec not_built(const char* name, const char* sig, const char* doc, const char* primitive,
                               bool no_args = false) {
  return {nullptr, {name, sig, doc, primitive, no_args}};
}

// Table order is the class's method order. A family that lands turns its methods' not_built(...)
// entries into built(name), name being the ClientMethod its file defines (declared in
// client_methods.hpp).
using namespace methods;

constexpr MethodSpec kMethods[] = {
    built(client_init),
    built(client_init_from),
    built(kv_set),
    built(kv_get),
    built(kv_set_bytes),
    built(kv_get_bytes),
    built(kv_mget),
    built(kv_incr),
    built(kv_delete),
    built(kv_exists),
    built(kv_scan),
    built(config_set),
    built(config_get),
    built(config_delete),
    built(set_flag_percent),
    built(flag),
    built(blob_put),
    built(blob_get),
    built(blob_presign_download),
    built(blob_presign_upload),
    built(blob_content_type),
    built(blob_delete),
    built(blob_verify_presign),
    built(hash_password),
    built(verify_password),
    built(needs_rehash),
    built(create_session),
    built(validate_session),
    built(revoke_session),
    built(revoke_all_sessions),
    built(create_api_key),
    built(verify_api_key),
    built(schedule_at),
    built(schedule_cron),
    built(run_scheduler_once),
    built(client_maintain),
    built(queue_depth),
    built(queue_enqueue),
    built(queue_dequeue),
    built(queue_ack),
    built(queue_nack),
    built(queue_heartbeat),
    built(pubsub_publish),
    built(pubsub_subscribe),
    built(pubsub_channel),
    built(client_postgres_url),
    built(client_backend_report),
    built(kv_expire),
    built(kv_compare_and_swap),
    built(kv_scan_page),
    built(blob_head),
    built(blob_list),
    built(blob_put_object),
    built(rate_limit_check),
    built(schedule_cancel),
    built(schedule_cancel_at),
    built(schedule_list),
    built(set_flag_on),
    built(set_flag_off),
    built(set_flag_allow_list),
    built(delete_flag),
    built(validate_session_info),
    built(verify_api_key_info),
    built(revoke_api_key),
};

constexpr std::size_t kMethodCount = std::size(kMethods);
static_assert(kMethodCount == 64, "TovikClient has 64 methods");

template <std::size_t I>
PyObject* raise_not_built() {
  constexpr NotBuilt spec = kMethods[I].not_built;
  PyErr_Format(PyExc_NotImplementedError,
               "TovikClient.%s() is not available yet: this build of toviklib has no %s provider", spec.name,
               spec.primitive);
  return nullptr;
}

template <std::size_t I>
PyObject* not_built_with_args(PyObject*, PyObject*, PyObject*) {
  return raise_not_built<I>();
}

template <std::size_t I>
PyObject* not_built_no_args(PyObject*, PyObject*) {
  return raise_not_built<I>();
}

template <std::size_t I>
PyMethodDef not_built_def() {
  constexpr NotBuilt spec = kMethods[I].not_built;
  if constexpr (spec.no_args) {
    return PyMethodDef{spec.name, &not_built_no_args<I>, METH_NOARGS, nullptr};
  } else {
    // CPython's own idiom: keyword functions travel in the PyCFunction slot, told apart by METH_KEYWORDS.
    return PyMethodDef{spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&not_built_with_args<I>)),
                       METH_VARARGS | METH_KEYWORDS, nullptr};
  }
}

template <std::size_t I>
PyMethodDef method_def() {
  // Read at run time: whether the address of an object of another file is null is no constant
  // expression everywhere (not under the sanitizers).
  if (const ClientMethod* method = kMethods[I].built) return PyMethodDef{method->name, method->entry(), method->flags, nullptr};
  return not_built_def<I>();
}

template <std::size_t... I>
void fill(PyMethodDef* defs, std::index_sequence<I...>) {
  ((defs[I] = method_def<I>()), ...);
}

}  // namespace

PyMethodDef* client_method_defs() {
  // Kept for the process: the class keeps pointers into both arrays.
  static PyMethodDef* defs = [] {
    auto* docs = new std::string[kMethodCount];
    auto* table = new PyMethodDef[kMethodCount + 1];
    fill(table, std::make_index_sequence<kMethodCount>{});
    for (std::size_t i = 0; i < kMethodCount; ++i) {
      const MethodSpec& spec = kMethods[i];
      // The interpreter publishes the part before "\n--\n\n" as __text_signature__, the rest as __doc__.
      docs[i] = spec.built ? spec.built->text_signature() + "\n--\n\n" + spec.built->doc
                           : std::string(spec.not_built.signature) + "\n--\n\n" + spec.not_built.doc;
      table[i].ml_doc = docs[i].c_str();
    }
    table[kMethodCount] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    return table;
  }();
  return defs;
}

}  // namespace tovik::py
