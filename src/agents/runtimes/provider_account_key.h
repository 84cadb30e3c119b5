#pragma once

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Names a provider account without its e-mail address leaving the machine, so that usage read on
// several machines of one account can be pooled.
class ProviderAccountKey {
 public:
  // Lower-case hex SHA-256 of "trevix-provider-v1:<backend>:<e-mail trimmed, lower-cased>";
  // none when the e-mail is not a text or is blank.
  static std::optional<std::string> fromEmail(std::string_view backend, const Value& email);
};

}  // namespace trevix
