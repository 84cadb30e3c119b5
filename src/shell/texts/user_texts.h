#pragma once

// The application's text enumerations (the catalogue is user_texts.inc). Views and providers
// name a value and its parameters and resolve them when shown:
//
//   StringValue label = localized(FailureString::queueRemovalFailed,
//                                 {{"ticketLabel", label}, {"error",
//                                 ActionableErrorText::readable(e)}});

#include "quilm/text/string_value.h"
#include "shell/texts/text_enumeration.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace trevix {

// Specialised for every text enumeration.
template <typename E>
struct TextEnum;

#define TREVIX_TEXT_ENUM(Name, Resolution) enum class Name : std::uint16_t {
#define TREVIX_TEXT(value, text) value,
#define TREVIX_TEXT_NAMED(value) value,
#define TREVIX_TEXT_NAMED_AS(value, name) value,
#define TREVIX_TEXT_END(Name)                    \
  }                                              \
  ;                                              \
  template <>                                    \
  struct TextEnum<Name> {                        \
    static const TextEnumeration& enumeration(); \
  };
#include "shell/texts/user_texts.inc"
#undef TREVIX_TEXT_ENUM
#undef TREVIX_TEXT
#undef TREVIX_TEXT_NAMED
#undef TREVIX_TEXT_NAMED_AS
#undef TREVIX_TEXT_END

template <typename E>
concept TextEnumValue = requires {
  TextEnum<E>::enumeration();
};

template <TextEnumValue E>
const TextKey& textRef(E value) {
  return TextEnum<E>::enumeration().values[static_cast<std::size_t>(value)];
}

template <TextEnumValue E>
StringValue localized(E value, StringParams params = {}) {
  return StringValue::localized(textRef(value), std::move(params));
}

// Every text enumeration, in catalogue order.
std::span<const TextEnumeration* const> allTextEnumerations();

// `UsageLabel::percentValue` with "percent": the number followed by a percent sign.
StringValue usageAvailabilityPercent(std::int64_t percent);

}  // namespace trevix
