/*
 * Turns the arguments of a Python call into C++ values. bind_arguments sorts positional and
 * keyword objects into one slot per parameter, and the extract functions then convert a single
 * object each. Failure is reported the CPython way: a function returns false with a Python
 * exception set, and remap_conversion_error can add the parameter's name to it. Slots hold
 * borrowed references, valid only while the argument tuple and dict live, and a null slot means
 * the argument was not given. The interpreter must be held throughout.
 */
#include "args.hpp"

#include <limits>

namespace tovik::py {
namespace {

// Returns false in every case, so a converter can set the error and leave in one statement.
bool cannot_convert(PyObject* o, const char* expected) {
  const std::string name = type_name_of(o);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name.c_str(), expected);
  return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names take no comma, three or more take one before each further name, and the last
      // also gets "and".
      if (names.size() > 2) out += ",";
      if (i + 1 == names.size()) out += " and";
      out += " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

template <class Item, class ItemConversion>
bool extract_sequence(PyObject* o, std::vector<Item>& out, ItemConversion item_conversion) {
  // A str is itself a sequence, so without this check "abc" would be taken as the items "a", "b"
  // and "c".
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of items");
    return false;
  }
  if (!PySequence_Check(o)) return cannot_convert(o, "Sequence");
  out.clear();
  // The length only sizes the reservation. If asking for it fails, the error is cleared and
  // iteration decides what the object holds.
  const Py_ssize_t hint = PySequence_Size(o);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) return false;
  // PyIter_Next returns null both at the end and on an error, so the final PyErr_Occurred tells
  // the two apart. When an item fails, out keeps those converted before it.
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    Item value{};
    if (!item_conversion(item.get(), value)) return false;
    out.push_back(std::move(value));
  }
  return !PyErr_Occurred();
}

bool out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

}  // namespace

std::string Signature::full_name() const { return std::string(cls) + "." + method + "()"; }

// Unpacks the signature and forwards to the overload below, which does the work.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  return bind_arguments(sig.cls, sig.method, sig.params, sig.required, args, kwargs, slots);
}

bool bind_arguments(const char* cls, const char* method, std::span<const char* const> params, std::size_t required,
                    PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  // Built only to format the name in error messages, so its parameter list stays empty.
  const Signature sig{cls, method, {}, required};
  const std::size_t count = params.size();
  // A mismatch here is a mistake in the calling C++ code, not in the Python call, hence
  // SystemError and not TypeError.
  if (slots.size() != count || required > count) {
    PyErr_Format(PyExc_SystemError, "%s binds %zu parameters into %zu slots", sig.full_name().c_str(), count,
                 slots.size());
    return false;
  }
  // Cleared first because the checks below read a null slot as "not given yet".
  for (auto& s : slots) s = nullptr;
  const Py_ssize_t given_signed = args ? PyTuple_Size(args) : 0;
  // PyTuple_Size returns -1 with an error already set when args is not a tuple.
  if (given_signed < 0) return false;
  const auto given = static_cast<std::size_t>(given_signed);
  // Worded as Python does it: with 1 required of 3 parameters, 4 values give "takes from 1 to 3
  // positional arguments but 4 were given".
  if (given > count) {
    const std::string name = sig.full_name();
    const char* verb = given == 1 ? "was" : "were";
    if (required == count) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", name.c_str(), count,
                   given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                   name.c_str(), required, count, given, verb);
    }
    return false;
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // count is no valid index, so it stands for "no such parameter" until a name matches.
      std::size_t index = count;
      if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) {
            index = i;
            break;
          }
        }
      }
      if (index == count) {
        std::string text;
        // A key that is not a str, or cannot be encoded as UTF-8, is shown as <unknown>; any error
        // from the attempt is cleared before the real one is set.
        if (!PyUnicode_Check(key) || !utf8_of(key, text)) {
          PyErr_Clear();
          text = "<unknown>";
        }
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", sig.full_name().c_str(),
                     text.c_str());
        return false;
      }
      // The slot was already filled, as when a positional value and a keyword name the same
      // parameter.
      if (slots[index]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name().c_str(),
                     params[index]);
        return false;
      }
      slots[index] = value;
    }
  }

  std::vector<const char*> missing;
  // Required parameters come first in the list, so only the first slots are checked; optional ones
  // may stay null.
  for (std::size_t i = 0; i < required; ++i) {
    if (!slots[i]) missing.push_back(params[i]);
  }
  if (!missing.empty()) {
    const std::string names = quoted_names(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name().c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }
  return true;
}

// Rewrites a pending TypeError to start with "argument 'name': ". Other exceptions, such as the
// OverflowError from out_of_range, are put back unchanged, and so are subclasses of TypeError,
// since the type is compared by identity.
void remap_conversion_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // A fetched value may not be an exception instance yet; normalizing makes it one, which reading
  // its text and cause requires.
  PyErr_NormalizeException(&type, &value, &traceback);
  // PyErr_Fetch handed over ownership, so these wrappers release the references on every return
  // path below.
  PyRef old_type = PyRef::steal(type);
  PyRef old = PyRef::steal(value);
  PyRef old_tb = PyRef::steal(traceback);
  PyRef text = PyRef::steal(old ? PyObject_Str(old.get()) : nullptr);
  if (!text) return;  // an error of its own is set
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef replacement = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return;
  if (PyObject* cause = PyException_GetCause(old.get())) PyException_SetCause(replacement.get(), cause);  // steals
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

bool extract_text(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return cannot_convert(o, "str");
  return utf8_of(o, out);
}

// A missing argument and None both give an empty optional. If conversion fails, out is left as it
// was.
bool extract_optional_text(PyObject* o, std::optional<std::string>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!extract_text(o, text)) return false;
  out = std::move(text);
  return true;
}

bool extract_str_list_arg(PyObject* o, std::vector<std::string>& out) {
  return extract_sequence<std::string>(o, out, extract_text);
}

// Accepts bytes objects only, not bytearray or memoryview. The size is passed along, so embedded
// zero bytes survive, and the data is copied so the result does not depend on the Python object.
bool extract_data_arg(PyObject* o, Bytes& out) {
  if (!PyBytes_Check(o)) return cannot_convert(o, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) != 0) return false;
  out = Bytes::copy_of(std::string_view(data, static_cast<std::size_t>(size)));
  return true;
}

// Takes a sequence of integers from 0 to 255: [72, 105] becomes "Hi". It collects into a vector
// first, so out changes only when every item converts.
bool extract_byte_sequence(PyObject* o, std::string& out) {
  std::vector<std::uint8_t> bytes;
  if (!extract_sequence<std::uint8_t>(o, bytes, extract_u8_arg)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

bool extract_i64_arg(PyObject* o, std::int64_t& out) {
  // Accepts integers and objects with __index__, but refuses floats instead of truncating them.
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is both a valid value and the error marker, so the pending exception decides.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract_max_bytes_arg(PyObject* o, std::uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  // Reads the full unsigned range, which extract_i64_arg could not hold; a negative number raises
  // OverflowError.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Goes through the wider signed type so the range can be checked before narrowing: 4294967295
// passes and 4294967296 does not.
bool extract_u32_arg(PyObject* o, std::uint32_t& out) {
  std::int64_t v = 0;
  if (!extract_i64_arg(o, v)) return false;
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return out_of_range();
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool extract_u8_arg(PyObject* o, std::uint8_t& out) {
  std::int64_t v = 0;
  if (!extract_i64_arg(o, v)) return false;
  if (v < 0 || v > 255) return out_of_range();
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Accepts ints as well as floats. The sign is not examined here.
bool extract_secs(PyObject* o, double& out) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract_optional_secs(PyObject* o, std::optional<double>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  double v = 0;
  if (!extract_secs(o, v)) return false;
  out = v;
  return true;
}

// Does not fall back on truthiness: 1 or "yes" is refused with a TypeError.
bool extract_flag(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // NumPy's boolean scalar is accepted through its own conversion, without importing NumPy.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  const std::string name = type_name(type);
  // NumPy has used both names for this type. The module check that follows keeps out unrelated
  // classes that share the name.
  if (name == "bool_" || name == "bool") {
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    std::string module_name;
    if (module && PyUnicode_Check(module.get()) && utf8_of(module.get(), module_name) && module_name == "numpy") {
      // PyObject_IsTrue reports true for an object that defines no truth test at all, so the
      // method's presence is confirmed first.
      PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
      if (!method) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", name.c_str());
        return false;
      }
      const int truth = PyObject_IsTrue(o);
      if (truth < 0) return false;
      out = truth == 1;
      return true;
    }
    // Drops an error left by the module lookup before the ordinary TypeError is raised.
    PyErr_Clear();
  }
  return cannot_convert(o, "bool");
}

bool extract_optional_flag(PyObject* o, std::optional<bool>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  bool v = false;
  if (!extract_flag(o, v)) return false;
  out = v;
  return true;
}

}  // namespace tovik::py
