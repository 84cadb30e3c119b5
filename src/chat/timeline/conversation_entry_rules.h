#pragma once

// What each row of the conversation timeline shows: the view chosen for the row, the activity
// rows' labels and states, the paragraphs of a completed thinking step and the address an
// iteration's result opens.

#include "base/time.h"
#include "chat/timeline/conversation_timeline_entry.h"
#include "models/rivu_usage_summary.h"
#include "quilm/text/string_value.h"
#include "shell/texts/user_texts.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class StringResolver;

enum class ConversationEntryViewKind {
  nothing,
  iteration,
  paging,
  thinking,
  message,
  proposal,
  activity,
};

struct ConversationEntryView {
  static ConversationEntryViewKind choose(const ConversationTimelineEntry& row);
  // Only a failed message offers its retry.
  static bool offersRetry(const RivuMessage& message);
  // A reply the backend wrote because no agent backend could take the work: the card that lets
  // the user turn one on stands in for its text.
  static bool showsBackendUnavailable(const RivuMessage& message);
};

struct ConversationActivityText {
  static StringValue feedLabel(std::string_view label);
  static ConversationControlString liveTurnLabel(std::string_view label);
};

// An activity row as it shows.
struct ConversationActivityPresentation {
  enum class Kind { nothing, providerChanging, providerFailure, running, settled };

  Kind kind = Kind::nothing;
  StringValue label{};
  // Settled rows labelled "error", "failed" or "blocked".
  bool error = false;
  std::optional<StringValue> subtitle{};
  std::optional<RivuUsageSummary> usage{};
  std::optional<Instant> activeStartedAt{};
  std::optional<std::string> agentBackend{};
  // Shown inside the ticket's history view (a ticket or a usage summary), else alone.
  bool inTicketHistory = false;

  // The ticket's provider state wins over the feed entry when the timeline shows a ticket.
  struct TicketState {
    bool changingProvider = false;
    bool providerChangeFailed = false;
  };
  static ConversationActivityPresentation read(const ConversationTimelineEntry& row,
                                               std::optional<TicketState> ticket);
};

// The running activity's label: hidden for the generic role names, and without the thinking
// dots once the ticket completed.
struct AgentActivityIndicatorText {
  bool showsLabel = true;
  bool completed = false;
  static AgentActivityIndicatorText of(const std::string& resolvedLabel,
                                       const StringResolver& resolver);
};

struct CompletedThinkingStep {
  // The trimmed paragraphs between blank lines; none for a blank body.
  static std::vector<std::string> paragraphs(std::string_view body);
};

struct ConversationEntryActions {
  // The preview, design or deploy address, else the first media address; blanks skipped.
  static std::optional<std::string> iterationPreviewAddress(const RivuReviewItem& item);
};

}  // namespace trevix
