/*
 * Defines the Python classes that carry results back to callers. Each class is a table of
 * read-only attributes over one C++ row, plus a lazily created type cell and a make_result
 * overload, the last two generated together by one macro. A result travels from make_result
 * through create into a new instance that owns the row. Reading an attribute later goes through
 * the getter, which finds the row inside the object and converts the one member asked for.
 */
#include "result_classes.hpp"

#include "exceptions.hpp"
#include "values.hpp"

namespace tovik::py {
namespace {

// One getter is instantiated per attribute, with the member pointer fixed at compile time, so the
// closure argument goes unused. It does not check the type of `self`: Python's attribute
// descriptor does that before calling it. The row type must therefore be the one the class was
// created with, or record_of would read the object's storage as the wrong record. Conversion
// happens at each read, not at creation.
template <class Row, auto Member>
PyObject* get(PyObject* self, void*) {
  return guarded([&] { return to_python(record_of<Row>(self).*Member); });
}

// The null setter is what makes an attribute read-only: assigning to it from Python raises
// AttributeError. Row and Member are template arguments because a C getter has no other typed way
// to learn them; field<JobRow, &JobRow::id>("id") yields an entry whose getter reads just that
// member.
template <class Row, auto Member>
constexpr PyGetSetDef field(const char* name, const char* doc = "") {
  return PyGetSetDef{name, &get<Row, Member>, nullptr, doc, nullptr};
}

// Python walks a table until it meets a null name, so each table must end with this entry; without
// it the walk would run past the array.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// The tables need static storage: the descriptors Python builds from them keep pointers to these
// entries for as long as the type lives. The attribute name is the string, not the member, so
// renaming a C++ member leaves the Python interface unchanged as long as the string stays.
PyGetSetDef g_job_fields[] = {
    field<JobRow, &JobRow::id>("id"),
    field<JobRow, &JobRow::receipt>(
        "receipt", "The delivery-unique handle that queue_ack, queue_nack and queue_heartbeat take."),
    field<JobRow, &JobRow::payload>("payload"),
    field<JobRow, &JobRow::attempt>("attempt"),
    field<JobRow, &JobRow::max_attempts>("max_attempts"),
    field<JobRow, &JobRow::leased_until_ms>("leased_until_ms"),
    field<JobRow, &JobRow::queue>("queue"),
    kEnd,
};

PyGetSetDef g_api_key_fields[] = {
    field<ApiKeyRow, &ApiKeyRow::id>("id"),
    field<ApiKeyRow, &ApiKeyRow::secret>("secret"),
    field<ApiKeyRow, &ApiKeyRow::label>("label"),
    field<ApiKeyRow, &ApiKeyRow::created_at_ms>("created_at_ms"),
    kEnd,
};

PyGetSetDef g_api_key_info_fields[] = {
    field<ApiKeyInfoRow, &ApiKeyInfoRow::id>("id"),
    field<ApiKeyInfoRow, &ApiKeyInfoRow::owner_id>("owner_id"),
    field<ApiKeyInfoRow, &ApiKeyInfoRow::label>("label"),
    kEnd,
};

PyGetSetDef g_session_info_fields[] = {
    field<SessionInfoRow, &SessionInfoRow::user_id>("user_id"),
    field<SessionInfoRow, &SessionInfoRow::created_at_ms>("created_at_ms"),
    field<SessionInfoRow, &SessionInfoRow::expires_at_ms>("expires_at_ms"),
    kEnd,
};

// `retry_after_seconds` is the one optional member here; the others hold a value in every
// decision.
PyGetSetDef g_decision_fields[] = {
    field<DecisionRow, &DecisionRow::allowed>("allowed"),
    field<DecisionRow, &DecisionRow::limit>("limit"),
    field<DecisionRow, &DecisionRow::remaining>("remaining"),
    field<DecisionRow, &DecisionRow::reset_after_seconds>(
        "reset_after_seconds", "Seconds until the limit fully resets (the IETF `RateLimit-Reset` value)."),
    field<DecisionRow, &DecisionRow::retry_after_seconds>("retry_after_seconds"),
    kEnd,
};

PyGetSetDef g_queue_depth_fields[] = {
    field<QueueDepthRow, &QueueDepthRow::visible>("visible"),
    field<QueueDepthRow, &QueueDepthRow::in_flight>("in_flight"),
    field<QueueDepthRow, &QueueDepthRow::delayed>("delayed"),
    kEnd,
};

PyGetSetDef g_scan_page_fields[] = {
    field<ScanPageRow, &ScanPageRow::keys>("keys"),
    field<ScanPageRow, &ScanPageRow::cursor>("cursor"),
    kEnd,
};

// The row keeps `metadata` in a std::map, so its entries are stored in key order, not in the order
// they were supplied.
PyGetSetDef g_blob_info_fields[] = {
    field<BlobInfoRow, &BlobInfoRow::key>("key"),
    field<BlobInfoRow, &BlobInfoRow::size>("size"),
    field<BlobInfoRow, &BlobInfoRow::content_type>("content_type"),
    field<BlobInfoRow, &BlobInfoRow::etag>("etag"),
    field<BlobInfoRow, &BlobInfoRow::last_modified_ms>("last_modified_ms"),
    field<BlobInfoRow, &BlobInfoRow::metadata>("metadata"),
    kEnd,
};

// `items` holds C++ rows rather than Python objects, so a page owns no Python references until its
// attributes are read.
PyGetSetDef g_blob_list_page_fields[] = {
    field<BlobListPageRow, &BlobListPageRow::items>("items"),
    field<BlobListPageRow, &BlobListPageRow::cursor>("cursor"),
    kEnd,
};

PyGetSetDef g_schedule_info_fields[] = {
    field<ScheduleInfoRow, &ScheduleInfoRow::name>("name"),
    field<ScheduleInfoRow, &ScheduleInfoRow::kind>("kind"),
    field<ScheduleInfoRow, &ScheduleInfoRow::cron_expr>("cron_expr"),
    field<ScheduleInfoRow, &ScheduleInfoRow::queue>("queue"),
    field<ScheduleInfoRow, &ScheduleInfoRow::next_run_ms>("next_run_ms"),
    field<ScheduleInfoRow, &ScheduleInfoRow::last_run_ms>("last_run_ms"),
    kEnd,
};

PyGetSetDef g_schedule_page_fields[] = {
    field<SchedulePageRow, &SchedulePageRow::items>("items"),
    field<SchedulePageRow, &SchedulePageRow::cursor>("cursor"),
    kEnd,
};

PyGetSetDef g_backend_info_fields[] = {
    field<BackendInfoRow, &BackendInfoRow::primitive>("primitive"),
    field<BackendInfoRow, &BackendInfoRow::provider>("provider"),
    field<BackendInfoRow, &BackendInfoRow::durable>("durable"),
    field<BackendInfoRow, &BackendInfoRow::caveats>("caveats"),
    kEnd,
};

// Row is deduced as the plain row type because make_result passes an rvalue. The type is looked up
// before the row is moved: if that fails, the row is still in make_result's parameter and is
// destroyed when that returns.
template <class Row>
PyObject* create(TypeCell& cell, Row&& row) {
  PyObject* type = cell.get_or_panic();
  if (!type) return nullptr;
  return new_instance<Row>(type, std::move(row));
}

}  // namespace

// The cell is allocated once and never deleted, so no static destructor touches a Python type
// after the interpreter has gone. `name` must be a string literal, as it is joined to the prefix
// at compile time: "Job" becomes "builtins.Job". `fields` is the name of a table, since a braced
// list would be split at its commas into further macro arguments. The Row parameter also selects
// the make_result overload, so two classes cannot share a row type.
#define TOVIK_RESULT_CLASS(fn, Row, name, doc, fields)                                         \
  TypeCell& fn() {                                                                             \
    static TypeCell* cell = new TypeCell(name, [] {                                            \
      return create_heap_type(instance_parts<Row>("builtins." name, doc, fields));             \
    });                                                                                        \
    return *cell;                                                                              \
  }                                                                                            \
  PyObject* make_result(Row row) { return create(fn(), std::move(row)); }

// The docs given here are visible from Python through `__doc__`, so they describe the attributes
// as a Python caller sees them.
TOVIK_RESULT_CLASS(job_class, JobRow, "Job",
                   "A leased job. Settle it with ack/nack/heartbeat using the opaque, delivery-unique `receipt`\n"
                   "(not `id`, which is stable across redeliveries and is the natural idempotency key).",
                   g_job_fields)
TOVIK_RESULT_CLASS(api_key_class, ApiKeyRow, "ApiKey",
                   "A freshly minted API key. `secret` is shown exactly once.", g_api_key_fields)
TOVIK_RESULT_CLASS(api_key_info_class, ApiKeyInfoRow, "ApiKeyInfo", "Non-secret API-key metadata.",
                   g_api_key_info_fields)
TOVIK_RESULT_CLASS(session_info_class, SessionInfoRow, "SessionInfo",
                   "A validated session's metadata. Times are epoch milliseconds.", g_session_info_fields)
TOVIK_RESULT_CLASS(decision_class, DecisionRow, "Decision",
                   "A rate-limit decision (maps onto the IETF RateLimit header fields).", g_decision_fields)
TOVIK_RESULT_CLASS(queue_depth_class, QueueDepthRow, "QueueDepth", "The approximate depth of one queue.",
                   g_queue_depth_fields)
TOVIK_RESULT_CLASS(scan_page_class, ScanPageRow, "ScanPage",
                   "One page of a kv scan: the keys plus an opaque next-page `cursor` (absent when iteration is\n"
                   "complete).",
                   g_scan_page_fields)
TOVIK_RESULT_CLASS(blob_info_class, BlobInfoRow, "BlobInfo",
                   "The metadata of one stored object. `last_modified_ms` is epoch milliseconds.",
                   g_blob_info_fields)
TOVIK_RESULT_CLASS(blob_list_page_class, BlobListPageRow, "BlobListPage",
                   "One page of a blob list: the objects plus an opaque next-page `cursor` (absent when\n"
                   "iteration is complete).",
                   g_blob_list_page_fields)
TOVIK_RESULT_CLASS(schedule_info_class, ScheduleInfoRow, "ScheduleInfo",
                   "A registered schedule. `kind` is \"cron\" or \"at\"; `cron_expr` is set only for crons. Times\n"
                   "are epoch milliseconds.",
                   g_schedule_info_fields)
TOVIK_RESULT_CLASS(schedule_page_class, SchedulePageRow, "SchedulePage",
                   "One page of a schedule list: the schedules plus an opaque next-page `cursor` (absent when\n"
                   "iteration is complete).",
                   g_schedule_page_fields)
TOVIK_RESULT_CLASS(backend_info_class, BackendInfoRow, "BackendInfo",
                   "One line of a backend report: which provider powers a primitive.", g_backend_info_fields)

#undef TOVIK_RESULT_CLASS

}  // namespace tovik::py
