/*
 * Tests and trims backend identifiers under one rule: trimmedIdentifier turns " a b " into "a b",
 * since inner blanks are allowed, but gives nothing for "a/b".
 */
#include "backend/contract/identifiers.h"

#include "base/text.h"

namespace trevix::contract {

bool isIdentifier(std::string_view value) {
  return !value.empty() && text::trim(value) == value &&
         text::utf16Length(value) <= kMaximumIdentifierLength &&
         value.find('/') == std::string_view::npos;
}

std::optional<std::string> trimmedIdentifier(std::string_view value) {
  std::string trimmed = text::trim(value);
  if (!isIdentifier(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace trevix::contract
