/*
 * Expands the catalogue user_texts.inc twice: first into one key table per enumeration, then into
 * a list of pointers to those tables. Each expansion defines the same five macros, includes the
 * catalogue and undefines them, so the next one can give them another meaning. The header expands
 * the same catalogue into the enum classes, which keeps table order and enumerator order equal;
 * textRef() depends on that when it indexes by value.
 */
#include "shell/texts/user_texts.h"

#include <string_view>

namespace trevix {

// One namespace per enumeration, so that its values see its name and resolution.
#define TREVIX_TEXT_ENUM(Name, Resolution)                           \
  namespace text_tables::Name {                                      \
  constexpr std::string_view kName = #Name;                          \
  constexpr TextResolution kResolution = TextResolution::Resolution; \
  const TextKey kValues[] = {
#define TREVIX_TEXT(value, text) TextKey(kName, #value, text, kResolution),
// The text is empty, but the entry still takes its slot; without it the later values would index
// the wrong key.
#define TREVIX_TEXT_NAMED(value) TextKey(kName, #value, "", kResolution),
#define TREVIX_TEXT_NAMED_AS(value, name) TextKey(kName, name, "", kResolution),
#define TREVIX_TEXT_END(Name)                            \
  }                                                      \
  ;                                                      \
  const TextEnumeration kEnumeration{kName, kValues};    \
  }                                                      \
  const TextEnumeration& TextEnum<Name>::enumeration() { \
    return text_tables::Name::kEnumeration;              \
  }
#include "shell/texts/user_texts.inc"
#undef TREVIX_TEXT_ENUM
#undef TREVIX_TEXT
#undef TREVIX_TEXT_NAMED
#undef TREVIX_TEXT_NAMED_AS
#undef TREVIX_TEXT_END

namespace {

// Only the enumerations matter here, so the entry macros expand to nothing and each enumeration
// leaves one address.
const TextEnumeration* const kAllEnumerations[] = {
#define TREVIX_TEXT_ENUM(Name, Resolution) &text_tables::Name::kEnumeration,
#define TREVIX_TEXT(value, text)
#define TREVIX_TEXT_NAMED(value)
#define TREVIX_TEXT_NAMED_AS(value, name)
#define TREVIX_TEXT_END(Name)
#include "shell/texts/user_texts.inc"
#undef TREVIX_TEXT_ENUM
#undef TREVIX_TEXT
#undef TREVIX_TEXT_NAMED
#undef TREVIX_TEXT_NAMED_AS
#undef TREVIX_TEXT_END
};

}  // namespace

std::span<const TextEnumeration* const> allTextEnumerations() {
  return kAllEnumerations;
}

StringValue usageAvailabilityPercent(std::int64_t percent) {
  return localized(UsageLabel::percentValue, {{"percent", percent}});
}

}  // namespace trevix
