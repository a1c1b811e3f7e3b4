// The method frame refuses, at compile time, a declaration that does not fit its body: this file
// compiles only while every refusal below holds.
#include <cstdint>
#include <optional>
#include <string>

#include "client_frame.hpp"

namespace tovik::py {
namespace {

template <const auto& Decl, auto Body>
concept InstanceMethod = requires { client_method<Decl, Body>(); };
template <const auto& Decl, auto Body>
concept StaticMethod = requires { static_method<Decl, Body>(); };

PyObject* none(const ClientRecord&) { return nullptr; }
PyObject* text(const ClientRecord&, std::string) { return nullptr; }
PyObject* text_u32(const ClientRecord&, std::string, std::uint32_t) { return nullptr; }
PyObject* text_optional(const ClientRecord&, std::string, std::optional<std::string>) { return nullptr; }
PyObject* text_u8(const ClientRecord&, std::string, std::uint8_t) { return nullptr; }
PyObject* text_flag(const ClientRecord&, std::string, bool) { return nullptr; }
PyObject* optional_text(const ClientRecord&, std::optional<std::string>, std::string) { return nullptr; }
PyObject* static_text(std::string) { return nullptr; }

constexpr Declaration<0> no_params = no_arguments("m");
constexpr Declaration one{"m", {"a"}};
constexpr Declaration two{"m", {"a", "b"}};
constexpr Declaration three{"m", {"a", "b", "c"}};
constexpr Declaration none_second{"m", {"a", {"b", kNone}}};
constexpr Declaration hundred_second{"m", {"a", {"b", 100}}};
constexpr Declaration three_hundred_second{"m", {"a", {"b", 300}}};
constexpr Declaration negative_second{"m", {"a", {"b", -1}}};
constexpr Declaration default_first{"m", {{"a", kNone}, "b"}};

// Counts that agree.
static_assert(InstanceMethod<no_params, none>);
static_assert(InstanceMethod<one, text>);
static_assert(InstanceMethod<two, text_u32>);
static_assert(StaticMethod<one, static_text>);

// Parameter names and body values that differ in number.
static_assert(!InstanceMethod<no_params, text>);
static_assert(!InstanceMethod<one, none>);
static_assert(!InstanceMethod<one, text_u32>);
static_assert(!InstanceMethod<two, text>);
static_assert(!InstanceMethod<three, text_u32>);
static_assert(!StaticMethod<one, text>);  // the client record is no parameter of a static method
static_assert(!StaticMethod<two, static_text>);

// Defaults the value's type can take, and those it cannot.
static_assert(InstanceMethod<none_second, text_optional>);
static_assert(InstanceMethod<hundred_second, text_u32>);
static_assert(InstanceMethod<hundred_second, text_u8>);
static_assert(!InstanceMethod<none_second, text_u32>);
static_assert(!InstanceMethod<hundred_second, text_optional>);
static_assert(!InstanceMethod<hundred_second, text_flag>);
static_assert(!InstanceMethod<three_hundred_second, text_u8>);
static_assert(!InstanceMethod<negative_second, text_u32>);
static_assert(!InstanceMethod<default_first, optional_text>);

}  // namespace
}  // namespace tovik::py
