#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py.hpp"
#include "util/bytes.hpp"

namespace tovik::py {

// A method's parameter list: every parameter may be passed by position or keyword; the first
// `required` have no default.
struct Signature {
  const char* cls;     // "TovikClient"
  const char* method;  // "kv_get"
  std::vector<const char*> params;
  std::size_t required;

  // "TovikClient.kv_get()", as messages name the method.
  std::string full_name() const;
};

// Binds positional and keyword arguments to one slot per parameter (a borrowed reference, or null when
// not given). On a binding error raises the interpreter-style TypeError (too many positional
// arguments, an unexpected keyword, a keyword for a parameter given by position, missing required
// arguments) and returns false. `kwargs` may be null. `slots` has one entry per parameter.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// The same for a method of class `cls` named `method` with the parameters `params`, the first
// `required` of them without a default. `slots` must have exactly one entry per parameter (a
// SystemError otherwise, before anything is written).
bool bind_arguments(const char* cls, const char* method, std::span<const char* const> params, std::size_t required,
                    PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// The conversions. Each returns false with the conversion's own exception set; pass it through
// convert() to get the "argument '{}': {}" wording. Optional conversions take a null slot or None as
// absent.
bool extract_text(PyObject* o, std::string& out);
bool extract_optional_text(PyObject* o, std::optional<std::string>& out);
bool extract_str_list_arg(PyObject* o, std::vector<std::string>& out);
bool extract_data_arg(PyObject* o, Bytes& out);
bool extract_byte_sequence(PyObject* o, std::string& out);
bool extract_i64_arg(PyObject* o, std::int64_t& out);
bool extract_max_bytes_arg(PyObject* o, std::uint64_t& out);
bool extract_u32_arg(PyObject* o, std::uint32_t& out);
bool extract_u8_arg(PyObject* o, std::uint8_t& out);
bool extract_secs(PyObject* o, double& out);
bool extract_optional_secs(PyObject* o, std::optional<double>& out);
bool extract_flag(PyObject* o, bool& out);
bool extract_optional_flag(PyObject* o, std::optional<bool>& out);

// After a failed conversion of parameter `name`: an exception of exactly TypeError is replaced by a
// TypeError "argument '{name}': {text}" keeping the first one's cause; anything else stays as it is.
void remap_conversion_error(const char* name);

// Runs one conversion of a bound slot and applies the remapping on failure.
template <class T, class Conversion>
bool convert(const char* name, PyObject* slot, T& out, Conversion conversion) {
  if (conversion(slot, out)) return true;
  remap_conversion_error(name);
  return false;
}

}  // namespace tovik::py
