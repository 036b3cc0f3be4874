// The late-bound entry of CameraAccess: calls a property or method by its DISPID with values in
// variants, as a script host or a generated wrapper would.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ubix/server.h"

namespace ubix {

class CameraAccess;

// Empty, a number (every integer type of the interface), or a text.
using Variant = std::variant<std::monostate, int64_t, std::string>;

constexpr HResult kMemberNotFound = int32_t(0x80020003);
constexpr HResult kTypeMismatch = int32_t(0x80020005);
constexpr HResult kBadParamCount = int32_t(0x8002000E);
constexpr HResult kUnknownName = int32_t(0x80020006);

// flags: kDispatchMethod, kDispatchPropertyGet or kDispatchPropertyPut (camera_access.h).
// args: the index argument of an indexed property or method first, then the value of a put.
// Numbers are cut to the property's width as a typed call would.
HResult Invoke(CameraAccess& obj, int32_t dispid, uint16_t flags, std::span<const Variant> args, Variant* result);

// The DISPID of a member by name (exact spelling, as in the type library), or kUnknownName.
HResult GetIDOfName(std::string_view name, int32_t* dispid);

}  // namespace ubix
