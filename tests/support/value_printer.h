#pragma once

// How a test prints a Value in a failure message: one compact JSON text from base's own writer,
// instead of the printer chain GoogleTest would otherwise instantiate for the JSON type in every
// test source. Part of every test program's precompiled header (tests/CMakeLists.txt).

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>

// In the JSON library's namespace, where GoogleTest's printers find it by the value's type.
namespace nlohmann {

void PrintTo(const ordered_json& value, std::ostream* os);

}  // namespace nlohmann
