#pragma once

// The 64 methods of TovikClient, one family per file (client_runtime.cpp, client_kv.cpp,
// client_config.cpp, ...). Each entry point binds and converts its arguments on the calling thread and
// either returns a future of the calling thread's running loop (awaitable methods) or its value
// (the synchronous ones).

#include "py.hpp"

namespace tovik::py {

// The method table of the class, built once with each method's documentation ("name(signature)",
// "\n--\n\n", docstring). Kept for the life of the process. Null with the interpreter's error when it
// cannot be built.
PyMethodDef* client_method_defs();

// Runtime as a whole (client_runtime.cpp).
PyObject* client_init(PyObject* unused_self, PyObject* unused);
PyObject* client_init_from(PyObject* unused_self, PyObject* args, PyObject* kwargs);
PyObject* client_maintain(PyObject* self, PyObject* unused);
PyObject* client_backend_report(PyObject* self, PyObject* unused);
PyObject* client_postgres_url(PyObject* self, PyObject* unused);

// Key-value store (client_kv.cpp).
PyObject* kv_set(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_set_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_get_bytes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_mget(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_incr(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_delete(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_exists(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_scan(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_expire(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_compare_and_swap(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kv_scan_page(PyObject* self, PyObject* args, PyObject* kwargs);

// Config values and feature flags (client_config.cpp).
PyObject* config_set(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* config_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* config_delete(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* flag(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_flag_on(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_flag_off(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_flag_percent(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_flag_allow_list(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* delete_flag(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tovik::py
