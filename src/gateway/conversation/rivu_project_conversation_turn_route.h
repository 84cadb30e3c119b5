#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// How the agent decided to carry out a conversation message.
enum class RivuProjectConversationTurnDisposition {
  conversationOnly,
  directChange,
  ticketSteering,
  ticketMerge,
  ticketMergeAll,
  mainChatMerge,
  mainChatDiscard,
};

template <>
struct EnumNames<RivuProjectConversationTurnDisposition> {
  static constexpr std::string_view type = "RivuProjectConversationTurnDisposition";
  static constexpr std::array<std::string_view, 7> names = {
      "conversationOnly", "directChange",  "ticketSteering", "ticketMerge",
      "ticketMergeAll",   "mainChatMerge", "mainChatDiscard"};
};

// The backend's routing of a turn. The answer carries more (lanes, generations, authorizations,
// transitions); decoding checks those shapes and keeps only the disposition and the ticket.
struct RivuProjectConversationTurnRoute {
  RivuProjectConversationTurnDisposition disposition =
      RivuProjectConversationTurnDisposition::conversationOnly;
  std::optional<std::string> ticketId{};

  // Throws RecordDecodeError for a value of the wrong kind, and the nested decoders' errors.
  static RivuProjectConversationTurnRoute fromMap(const Value& map);
};

}  // namespace trevix
