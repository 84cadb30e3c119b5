/*
 * Decodes a stored status tolerantly: the value becomes a compact key, which is compared first
 * with a few legacy words and then with the enum names put through the same compaction.
 */
#include "models/rivu_main_chat_change_status.h"

#include "base/text.h"
#include "base/value.h"

namespace trevix {
namespace {

std::string compactLower(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out.push_back(lower);
  }
  return out;
}

}  // namespace

template <>
RivuMainChatChangeStatus fromPersistedValue<RivuMainChatChangeStatus>(const Value& value) {
  std::string textForm;
  if (value.is_string()) {
    textForm = value.get<std::string>();
  } else if (!value.is_null()) {
    textForm = toJson(value);  // never throws on invalid UTF-8
  }
  // Full Unicode lower-casing first: only a..z and 0..9 survive the strip anyway.
  const std::string key = compactLower(text::toLower(text::trim(textForm)));
  if (key == "merging") return RivuMainChatChangeStatus::integrating;
  if (key == "readyformerge") return RivuMainChatChangeStatus::mergeAuthorized;
  if (key == "cancelled" || key == "canceled") return RivuMainChatChangeStatus::errors;
  for (const auto status : enumValues<RivuMainChatChangeStatus>()) {
    // The names need compacting too: "mergeQueued" becomes "mergequeued", and with its capital
    // letter it could never equal the key.
    if (compactLower(enumName(status)) == key) return status;
  }
  // Null leaves the key empty, which equals no name, so it ends here.
  return RivuMainChatChangeStatus::idle;
}

}  // namespace trevix
