/*
 * Translates a usage rule's text into the application's text value. A literal passes through
 * unchanged; otherwise the enumeration and value names are looked up in the text tables, and the
 * parameters are copied over by type.
 */
#include "preferences/usage/usage_text_values.h"

#include "shell/texts/user_texts.h"

namespace trevix {

namespace {

const TextKey* usageTextKey(std::string_view enumeration, std::string_view value) {
  for (const TextEnumeration* table : allTextEnumerations()) {
    if (table->name != enumeration) continue;
    for (const TextKey& key : table->values) {
      if (key.name() == value) return &key;
    }
  }
  return nullptr;
}

}  // namespace

StringValue UsageTextValues::of(const UsageText& text) {
  if (text.literal) return StringValue::string(*text.literal);
  const TextKey* key = usageTextKey(text.enumeration, text.value);
  // For example, an unknown "percentValue" of "UsageLabel" shows as "UsageLabel.percentValue",
  // without its parameters.
  if (!key) return StringValue::string(text.enumeration + "." + text.value);
  StringParams params;
  for (const auto& [name, param] : text.params) {
    if (const auto* number = std::get_if<std::int64_t>(&param)) {
      params.set(name, *number);
    } else if (const auto* literal = std::get_if<std::string>(&param)) {
      params.set(name, *literal);
    } else if (const auto* nested = std::get_if<std::shared_ptr<const UsageText>>(&param)) {
      // A nested text goes through the same lookup, so it may itself be a literal, a localized
      // text or a bare name.
      params.set(name, of(**nested));
    }
  }
  return StringValue::localized(*key, std::move(params));
}

}  // namespace trevix
