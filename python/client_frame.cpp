/*
 * Renders a ClientMethod record into the signature text and the function pointer that a CPython
 * method table takes, relying on frame::make to have filled in the flags, parameters and one entry
 * pointer.
 */
#include "client_frame.hpp"

namespace tovik::py {

// A scan with a cursor and a limit gives "kv_scan_page($self, prefix, cursor=None, limit=100)"; a
// static method has no "$self", so its first parameter gets no leading comma.
std::string ClientMethod::text_signature() const {
  std::string out = std::string(name) + "(";
  bool first = true;
  if (!(flags & METH_STATIC)) {
    out += "$self";
    first = false;
  }
  for (std::size_t i = 0; i < param_count; ++i) {
    if (!first) out += ", ";
    first = false;
    const Param& p = params[i];
    out += p.name;
    switch (p.fallback) {
      case Param::Default::Required: break;
      case Param::Default::None: out += "=None"; break;
      case Param::Default::Integer: out += "=" + std::to_string(p.integer); break;
    }
  }
  return out + ")";
}

PyCFunction ClientMethod::entry() const {
  if (no_args) return no_args;
  // CPython's own idiom: keyword functions travel in the PyCFunction slot, told apart by METH_KEYWORDS.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(with_args));
}

}  // namespace tovik::py
