#pragma once

// A user text of the usage rules, named without the text tables (which belong to the shell): a
// value of a text enumeration ("UsageLabel", "resetMinutesCompact") with its parameters, or a
// literal. The views turn it into the application's text value by these names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trevix {

struct UsageText;

// A parameter: a whole number, a text, or a nested text value.
using UsageTextParam = std::variant<std::int64_t, std::string, std::shared_ptr<const UsageText>>;

struct UsageText {
  std::optional<std::string> literal;
  std::string enumeration;
  std::string value;
  std::vector<std::pair<std::string, UsageTextParam>> params;

  static UsageText of(std::string enumeration, std::string value,
                      std::vector<std::pair<std::string, UsageTextParam>> params = {}) {
    return UsageText{std::nullopt, std::move(enumeration), std::move(value), std::move(params)};
  }
  static UsageText text(std::string literal) {
    return UsageText{std::move(literal), {}, {}, {}};
  }
  static UsageTextParam nested(UsageText text) {
    return std::make_shared<const UsageText>(std::move(text));
  }
  // The parameter of that name, or null.
  const UsageTextParam* param(std::string_view name) const {
    for (const auto& [key, held] : params) {
      if (key == name) return &held;
    }
    return nullptr;
  }
};

}  // namespace trevix
