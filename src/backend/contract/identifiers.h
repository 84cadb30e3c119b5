#pragma once

// The identifier rule of the backend's documents, which both halves apply to every identifier
// that goes into a path or a payload.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

inline constexpr std::size_t kMaximumIdentifierLength = 160;  // UTF-16 code units

// Whether `value` is an identifier as it stands: not blank, no blanks around it, at most 160
// UTF-16 code units, no "/".
bool isIdentifier(std::string_view value);

// The value trimmed, when that is an identifier; absent otherwise.
std::optional<std::string> trimmedIdentifier(std::string_view value);

}  // namespace trevix::contract
