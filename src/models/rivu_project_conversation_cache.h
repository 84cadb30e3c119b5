#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_conversation.h"
#include "models/rivu_project.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

// The warm conversation cache of one project (schema version 3): what the chat shows at once
// after a restart. It holds no transcript.
struct RivuProjectConversationCache {
  static constexpr int kSchemaVersion = 3;

  RivuProject project{};
  std::shared_ptr<const RivuConversation> conversation{};
  std::optional<std::string> lastUserMessageAtIso8601{};
  std::string cachedAtIso8601{};

  // Absent when "project" is not a map. "schemaVersion" is not read.
  static std::optional<RivuProjectConversationCache> fromMap(
      const Value& map, const ValuePath& path = ValuePath("projectConversationCache"));
  Value toMap() const;
};

}  // namespace trevix
