#pragma once

// The 64 methods of TovikClient, one family per file (client_runtime.cpp, client_kv.cpp,
// client_config.cpp, ...). Each binds and converts its arguments on the calling thread and either
// returns a future of the calling thread's running loop (awaitable methods) or its value (the
// synchronous ones).

#include "client_frame.hpp"
#include "py.hpp"

namespace tovik::py {

// The method table of the class, built once with each method's documentation ("name(signature)",
// "\n--\n\n", docstring). Kept for the life of the process. Null with the interpreter's error when it
// cannot be built.
PyMethodDef* client_method_defs();

// Every method of the class, each defined by its family's file with client_method<...>() or
// static_method<...>(). A method whose family has not landed is declared here but not defined; the
// table in client_methods.cpp names it only once its family defines it.
namespace methods {

// Runtime as a whole (client_runtime.cpp).
extern const ClientMethod client_init, client_init_from, client_maintain, client_backend_report,
    client_postgres_url;

// Key-value store (client_kv.cpp).
extern const ClientMethod kv_set, kv_get, kv_set_bytes, kv_get_bytes, kv_mget, kv_incr, kv_delete, kv_exists,
    kv_scan, kv_expire, kv_compare_and_swap, kv_scan_page;

// Config values and feature flags (client_config.cpp).
extern const ClientMethod config_set, config_get, config_delete, flag, set_flag_on, set_flag_off,
    set_flag_percent, set_flag_allow_list, delete_flag;

// Job queue (client_queue.cpp).
extern const ClientMethod queue_depth, queue_enqueue, queue_dequeue, queue_ack, queue_nack, queue_heartbeat;

// Scheduler (client_schedule.cpp).
extern const ClientMethod schedule_at, schedule_cron, run_scheduler_once, schedule_cancel, schedule_cancel_at,
    schedule_list;

// Publish/subscribe (client_pubsub.cpp).
extern const ClientMethod pubsub_publish, pubsub_subscribe, pubsub_channel;

// Object store (client_blob.cpp).
extern const ClientMethod blob_put, blob_get, blob_presign_download, blob_presign_upload, blob_content_type, blob_delete,
    blob_verify_presign, blob_head, blob_list, blob_put_object;

// Passwords, sessions and API keys (client_auth.cpp).
extern const ClientMethod hash_password, verify_password, needs_rehash, create_session, validate_session,
    revoke_session, revoke_all_sessions, create_api_key, verify_api_key, validate_session_info,
    verify_api_key_info, revoke_api_key;

// Rate limiter (client_ratelimit.cpp).
extern const ClientMethod rate_limit_check;

}  // namespace methods

}  // namespace tovik::py
