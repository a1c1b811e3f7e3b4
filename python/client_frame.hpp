#pragma once

// The frame of a client method. A method is declared once, in its family's file: its name, its
// parameters (each required, or with a default) and its documentation, then a body taking one C++
// value per parameter. The body's parameter types choose the conversions; the declaration gives the
// binder its names, the text signature its text and a parameter left out its value:
//
//   constexpr Declaration kv_incr_decl{"kv_incr", {"key", "by"}};
//   PyObject* kv_incr_op(const ClientRecord& client, std::string key, std::int64_t by) {
//     return spawn_awaitable(kv_incr_body(client.runtime, std::move(key), by));
//   }
//   constinit const ClientMethod kv_incr = client_method<kv_incr_decl, kv_incr_op>();
//
// A declaration whose parameter count differs from the body's, a default that the body's type
// cannot take, or a required parameter after a defaulted one does not compile (DeclarationFits).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "bridge.hpp"
#include "client.hpp"
#include "exceptions.hpp"
#include "py.hpp"
#include "rt/refusal_error.hpp"
#include "runtime/tovik.hpp"
#include "util/bytes.hpp"

namespace tovik::py {

// The name the binding's messages give the class ("TovikClient.kv_get() missing ...").
inline constexpr const char* kClientClass = "TovikClient";

// The most parameters one method takes.
inline constexpr std::size_t kMaxParams = 8;

// The default `None` of a parameter.
struct NoneDefault {};
inline constexpr NoneDefault kNone{};

// One parameter: its name and, unless it is required, its default (None or an integer).
struct Param {
  enum class Default : std::uint8_t { Required, None, Integer };

  constexpr Param() = default;
  constexpr Param(const char* n) : name(n) {}  // a bare name: a required parameter
  constexpr Param(const char* n, NoneDefault) : name(n), fallback(Default::None) {}
  constexpr Param(const char* n, std::int64_t value) : name(n), fallback(Default::Integer), integer(value) {}

  const char* name = nullptr;
  Default fallback = Default::Required;
  std::int64_t integer = 0;
};

// A method's declaration: its name, parameters in order and documentation (empty: the signature
// alone). Used as a template argument, so declare it constexpr at namespace scope.
template <std::size_t N>
struct Declaration {
  template <std::size_t M>
    requires(M == N)
  constexpr Declaration(const char* n, const Param (&ps)[M], const char* d = "") : name(n), doc(d) {
    for (std::size_t i = 0; i < N; ++i) {
      params[i] = ps[i];
      names[i] = ps[i].name;
    }
  }
  constexpr explicit Declaration(const char* n, const char* d = "")
    requires(N == 0)
      : name(n), doc(d) {}

  // The parameters without a default, which all come first.
  constexpr std::size_t required() const {
    std::size_t count = 0;
    while (count < N && params[count].fallback == Param::Default::Required) ++count;
    return count;
  }

  const char* name;
  const char* doc;
  std::array<Param, N> params{};
  std::array<const char*, N> names{};
};

template <std::size_t M>
Declaration(const char*, const Param (&)[M], const char* = "") -> Declaration<M>;

// A method without parameters: the interpreter itself refuses any argument.
constexpr Declaration<0> no_arguments(const char* name, const char* doc = "") { return Declaration<0>(name, doc); }

// What the class's method table takes from a family: the entry point with its calling convention and
// what the text signature and documentation are made of.
struct ClientMethod {
  const char* name;
  PyCFunction no_args;                 // set with METH_NOARGS
  PyCFunctionWithKeywords with_args;  // set with METH_VARARGS | METH_KEYWORDS
  int flags;                           // either, with METH_STATIC for a static method
  std::array<Param, kMaxParams> params;
  std::size_t param_count;
  const char* doc;

  // "kv_set($self, key, value, ttl_seconds=None)", as the interpreter reads __text_signature__.
  std::string text_signature() const;
  // The entry point as the method table holds it.
  PyCFunction entry() const;
};

// The conversion of one argument to the body's parameter type `T`: `convert(PyObject*, T&)` returns
// false with the conversion's own exception set. A family adds one for a type of its own by
// specialising it beside that type.
template <class T>
struct Converter;

template <class T, bool (*Fn)(PyObject*, T&)>
struct ConverterOf {
  static bool convert(PyObject* o, T& out) { return Fn(o, out); }
};

template <> struct Converter<std::string> : ConverterOf<std::string, extract_text> {};
template <> struct Converter<std::optional<std::string>> : ConverterOf<std::optional<std::string>, extract_optional_text> {};
template <> struct Converter<std::vector<std::string>> : ConverterOf<std::vector<std::string>, extract_str_list_arg> {};
template <> struct Converter<Bytes> : ConverterOf<Bytes, extract_data_arg> {};
template <> struct Converter<std::int64_t> : ConverterOf<std::int64_t, extract_i64_arg> {};
template <> struct Converter<std::uint64_t> : ConverterOf<std::uint64_t, extract_max_bytes_arg> {};
template <> struct Converter<std::uint32_t> : ConverterOf<std::uint32_t, extract_u32_arg> {};
template <> struct Converter<std::uint8_t> : ConverterOf<std::uint8_t, extract_u8_arg> {};
// None, or an int that fits 32 unsigned bits (max_attempts of the queue and scheduler methods).
template <>
struct Converter<std::optional<std::uint32_t>> {
  static bool convert(PyObject* o, std::optional<std::uint32_t>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    std::uint32_t value = 0;
    if (!extract_u32_arg(o, value)) return false;
    out = value;
    return true;
  }
};
template <> struct Converter<double> : ConverterOf<double, extract_secs> {};
template <> struct Converter<std::optional<double>> : ConverterOf<std::optional<double>, extract_optional_secs> {};
template <> struct Converter<bool> : ConverterOf<bool, extract_flag> {};
template <> struct Converter<std::optional<bool>> : ConverterOf<std::optional<bool>, extract_optional_flag> {};

namespace frame {

template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  using Values = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t kArity = sizeof...(A);
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Whether `p` can default a parameter of type T.
template <class T>
constexpr bool default_fits(const Param& p) {
  switch (p.fallback) {
    case Param::Default::Required: return true;
    case Param::Default::None: return kIsOptional<T>;
    case Param::Default::Integer:
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if constexpr (std::is_signed_v<T>) {
          return p.integer >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                 p.integer <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
        } else {
          return p.integer >= 0 &&
                 static_cast<std::uint64_t>(p.integer) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        }
      } else {
        return false;
      }
  }
  return false;
}

template <std::size_t N, class Values, std::size_t... I>
constexpr bool defaults_fit(const Declaration<N>& decl, std::index_sequence<I...>) {
  return (default_fits<std::tuple_element_t<I, Values>>(decl.params[I]) && ...);
}

template <std::size_t N>
constexpr bool defaults_trail(const Declaration<N>& decl) {
  for (std::size_t i = decl.required(); i < N; ++i) {
    if (decl.params[i].fallback == Param::Default::Required) return false;
  }
  return true;
}

// The values of the body after the leading ones the frame supplies (`skip`: the client, if any).
template <auto Body, std::size_t Skip>
struct Tail {
  using All = typename BodyTraits<decltype(Body)>::Values;
  template <std::size_t... I>
  static std::tuple<std::tuple_element_t<I + Skip, All>...> pick(std::index_sequence<I...>);
  using Values = decltype(pick(std::make_index_sequence<std::tuple_size_v<All> - Skip>{}));
};

template <class T>
bool convert_one(const Param& p, PyObject* slot, T& out) {
  if (!slot) {  // left out: its default
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (p.fallback == Param::Default::Integer) out = static_cast<T>(p.integer);
    }
    return true;
  }
  return convert(p.name, slot, out, &Converter<T>::convert);
}

template <const auto& Decl, class Values, std::size_t... I>
bool convert_all(const std::array<PyObject*, sizeof...(I)>& slots, Values& values, std::index_sequence<I...>) {
  return (convert_one(Decl.params[I], slots[I], std::get<I>(values)) && ...);
}

template <std::size_t N>
constexpr std::array<Param, kMaxParams> padded(const std::array<Param, N>& params) {
  std::array<Param, kMaxParams> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = params[i];
  return out;
}

// Runs `fn`, the conversions and the body of a method whose result is awaited. Memory that could not be
// had on the way (C++'s, or the interpreter's while converting an argument) fails the awaitable with the
// call's out-of-memory error, as any later step that ran out would: nothing was started. Without a
// running loop that is asyncio's RuntimeError, as for any other call. `fn` returns the awaitable, or
// null with the interpreter's error set and `converted` still false when a conversion failed.
template <class F>
PyObject* awaited(F&& fn) {
  bool converted = false;
  try {
    PyObject* result = fn(converted);
    if (result || converted || !PyErr_ExceptionMatches(PyExc_MemoryError)) return result;
    PyErr_Clear();
  } catch (const std::bad_alloc&) {
  }
  return completed_outcome(Outcome::error(rt::out_of_memory_error()));
}

template <auto Body, const auto& Decl, bool Instance, bool Awaited>
PyObject* with_args(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    typename Tail<Body, Instance ? 1 : 0>::Values values;
    constexpr std::size_t n = std::tuple_size_v<decltype(values)>;
    std::array<PyObject*, n> slots{};
    if (!bind_arguments(kClientClass, Decl.name, Decl.names, Decl.required(), args, kwargs, slots)) return nullptr;
    // After the binding, before any conversion: the order of the interpreter's own checks.
    ClientBorrow client;
    if constexpr (Instance) {
      if (!ClientBorrow::from_py(self, client)) return nullptr;
    }
    auto run = [&](bool& converted) -> PyObject* {
      if (!convert_all<Decl>(slots, values, std::make_index_sequence<n>{})) return nullptr;
      converted = true;
      if constexpr (Instance) {
        return std::apply([&](auto&... v) { return Body(client.record(), std::move(v)...); }, values);
      } else {
        return std::apply([](auto&... v) { return Body(std::move(v)...); }, values);
      }
    };
    if constexpr (Awaited) {
      return awaited(run);
    } else {
      bool converted = false;
      return run(converted);
    }
  });
}

template <auto Body, bool Instance, bool Awaited>
PyObject* no_args(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    ClientBorrow client;
    if constexpr (Instance) {
      if (!ClientBorrow::from_py(self, client)) return nullptr;
    }
    auto run = [&](bool& converted) -> PyObject* {
      converted = true;
      if constexpr (Instance) {
        return Body(client.record());
      } else {
        return Body();
      }
    };
    if constexpr (Awaited) {
      return awaited(run);
    } else {
      bool converted = false;
      return run(converted);
    }
  });
}

template <const auto& Decl, auto Body, bool Instance, bool Awaited>
constexpr ClientMethod make() {
  constexpr std::size_t n = std::tuple_size_v<typename Tail<Body, Instance ? 1 : 0>::Values>;
  static_assert(n <= kMaxParams, "more parameters than a method may take");
  int flags = n == 0 ? METH_NOARGS : (METH_VARARGS | METH_KEYWORDS);
  if (!Instance) flags |= METH_STATIC;
  if constexpr (n == 0) {
    return ClientMethod{Decl.name, &no_args<Body, Instance, Awaited>, nullptr, flags, padded(Decl.params), n, Decl.doc};
  } else {
    return ClientMethod{Decl.name, nullptr, &with_args<Body, Decl, Instance, Awaited>, flags, padded(Decl.params), n,
                        Decl.doc};
  }
}

}  // namespace frame

// The slots of a declaration's parameters.
template <const auto& Decl>
using SlotsOf = std::array<PyObject*, std::tuple_size_v<decltype(Decl.params)>>;

// The binding alone, for a function outside the class (the test companion's), named `owner.name()`
// in messages; the conversions are the caller's.
template <const auto& Decl>
bool bind_slots(const char* owner, PyObject* args, PyObject* kwargs, SlotsOf<Decl>& slots) {
  return bind_arguments(owner, Decl.name, Decl.names, Decl.required(), args, kwargs, slots);
}

// Whether a declaration fits a body: one parameter per value the body takes after the leading
// ones the frame supplies (`Lead`: 1 for the client record, 0 for a static method), the required
// parameters first, and each default one that the value's type can take (None for an optional, an
// integer in the range of an integer type).
template <const auto& Decl, auto Body, std::size_t Lead>
concept DeclarationFits =
    frame::BodyTraits<decltype(Body)>::kArity == std::tuple_size_v<decltype(Decl.params)> + Lead &&
    frame::defaults_trail(Decl) &&
    frame::defaults_fit<std::tuple_size_v<decltype(Decl.params)>, typename frame::Tail<Body, Lead>::Values>(
        Decl, std::make_index_sequence<std::tuple_size_v<decltype(Decl.params)>>{});

// An instance method whose result is awaited: `Body(const ClientRecord& client, values...)` returns
// the future (from spawn_awaitable, say). Binding, borrowing the client and converting happen before
// it, on the calling thread; memory that could not be had for them, or before the body started its
// operation, fails the future (see frame::awaited).
template <const auto& Decl, auto Body>
  requires DeclarationFits<Decl, Body, 1>
constexpr ClientMethod client_method() {
  return frame::make<Decl, Body, true, true>();
}

// An instance method that returns its result at the call (no future): every failure is raised there.
template <const auto& Decl, auto Body>
  requires DeclarationFits<Decl, Body, 1>
constexpr ClientMethod sync_client_method() {
  return frame::make<Decl, Body, true, false>();
}

// A static method whose result is awaited: `Body(values...)`.
template <const auto& Decl, auto Body>
  requires DeclarationFits<Decl, Body, 0>
constexpr ClientMethod static_method() {
  return frame::make<Decl, Body, false, true>();
}

}  // namespace tovik::py
