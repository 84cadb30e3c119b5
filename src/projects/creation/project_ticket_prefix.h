#pragma once

// The ticket prefix of a new project. The rule cuts to 6 characters; the new-project sheet asks
// for 2 to 8 and the backend accepts up to 12, so a prefix typed at the limit is cut here.

#include <string>
#include <string_view>

namespace trevix {

struct ProjectTicketPrefix {
  static constexpr std::string_view kFallback = "RIVU";
  static constexpr std::size_t kLength = 6;

  // The typed prefix when it is not blank, else the name; in upper case, only A to Z and 0 to 9,
  // "RIVU" when nothing is left, "P" in front of a leading digit, at most 6 characters.
  static std::string resolve(std::string_view name, std::string_view prefix);
  // What the sheet accepts: a letter, then 1 to 7 letters or digits.
  static bool isAcceptable(std::string_view prefix);
};

}  // namespace trevix
