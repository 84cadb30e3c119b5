#pragma once

#include "base/value_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ValuePath;

// The provider thread a project conversation keeps talking to, and how far that thread has seen
// the conversation (its context cursor).
struct FoundationConversationThreadBinding {
  // The context scheme a binding must carry to be resumed.
  static constexpr std::int64_t kContextVersion = 3;

  std::string provider{};
  std::string threadId{};
  std::optional<std::string> repoPath{};
  std::optional<std::string> lastInputMessageId{};
  std::optional<std::int64_t> contextVersion{};
  std::optional<std::int64_t> contextSequence{};
  std::optional<std::int64_t> conversationGeneration{};
  std::optional<std::vector<std::string>> nativeInputMessageIds{};

  // The eight keys in table order, absent values as null.
  Value toMap() const;
  // Throws RecordDecodeError for a missing provider or thread id or a value of the wrong kind;
  // numbers are truncated, and only the text items of the id list are kept.
  static FoundationConversationThreadBinding fromMap(const Value& map);
  static FoundationConversationThreadBinding fromMap(const Value& map, const ValuePath& path);

  friend bool operator==(const FoundationConversationThreadBinding&,
                         const FoundationConversationThreadBinding&) = default;
};

}  // namespace trevix
