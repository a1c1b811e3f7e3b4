#pragma once

#include "heap_type.hpp"
#include "result_rows.hpp"

namespace tovik::py {

// The type-object cells of the twelve result classes ("builtins.Job", ...): read-only attributes,
// no constructor, no subclassing.
TypeCell& blob_info_class();
TypeCell& schedule_info_class();
TypeCell& schedule_page_class();
TypeCell& session_info_class();
TypeCell& api_key_info_class();
TypeCell& backend_info_class();
TypeCell& api_key_class();
TypeCell& job_class();
TypeCell& decision_class();
TypeCell& queue_depth_class();
TypeCell& scan_page_class();
TypeCell& blob_list_page_class();

// The creation operations: a new object owning the row, or null with the interpreter's error (the row
// is released then). Call with the interpreter lock held.
PyObject* make_result(JobRow row);
PyObject* make_result(ApiKeyRow row);
PyObject* make_result(ApiKeyInfoRow row);
PyObject* make_result(SessionInfoRow row);
PyObject* make_result(DecisionRow row);
PyObject* make_result(QueueDepthRow row);
PyObject* make_result(ScanPageRow row);
PyObject* make_result(BlobInfoRow row);
PyObject* make_result(BlobListPageRow row);
PyObject* make_result(ScheduleInfoRow row);
PyObject* make_result(SchedulePageRow row);
PyObject* make_result(BackendInfoRow row);

}  // namespace tovik::py
