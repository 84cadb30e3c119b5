#pragma once

// What a ticket card shows, decided in C++ from the board's records: the texts, which controls it
// offers and when each is enabled, and its footer. The views lay this out and call back by the
// control's kind; they decide nothing.

#include "base/time.h"
#include "models/rivu_ticket.h"
#include "models/rivu_usage_summary.h"
#include "quilm/text/string_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The board's one error red.
inline constexpr std::uint32_t kTicketErrorRed = 0xE05656;

enum class TicketCardControlKind {
  openPullRequest,
  merge,
  remove,
  resume,
  pause,
  startNow,
  edit,
  queue,
  screenshots,
};

// What stands in place of a control's icon.
enum class TicketControlAdornment { none, changeIndicator, progressRing };

struct TicketCardControl {
  TicketCardControlKind kind = TicketCardControlKind::edit;
  StringValue tooltip;
  bool selected = false;
  bool enabled = true;
  TicketControlAdornment adornment = TicketControlAdornment::none;
  // The view key, empty when the control has none.
  std::string key;
};

// The delete button with its companion in one fixed place; an absent companion leaves an empty
// place of the button's size.
struct TicketDeleteActionModel {
  bool open = false;
  bool enabled = true;
  std::optional<TicketCardControl> companion;
};

struct TicketCardActions {
  std::optional<TicketDeleteActionModel> deleteAction;
  // After the delete action, in order.
  std::vector<TicketCardControl> controls;
  bool empty() const { return !deleteAction && controls.empty(); }
};

enum class TicketLifecycleStatus { done, paused, error };

struct TicketLifecycleStatusRules {
  static TicketLifecycleStatus fromTicketStatus(RivuTicketStatus status);
};

struct TicketStatusChipModel {
  TicketLifecycleStatus status = TicketLifecycleStatus::done;
  StringValue text;
  std::uint32_t rgb = 0;
  // The pill's background alpha, of 255.
  static constexpr int kBackgroundAlpha = 35;
  std::string key;

  static TicketStatusChipModel of(const std::string& recordId, RivuTicketStatus ticketStatus);
};

// The usage footer of a card, as the board surfaces build it.
struct TicketUsageFooterModel {
  std::optional<std::string> agentBackend;
  std::optional<RivuUsageSummary> summary;
  bool isActive = false;
  std::optional<Instant> activeStartedAt;
};

struct TicketCardFooter {
  // A TicketFailureNotice: a warning icon and the text in the accent colour.
  std::optional<StringValue> failureNotice;
  // A plain line (the planned card's start failure or block reason), red or in body colour.
  std::optional<StringValue> line;
  bool lineIsError = false;
  std::string lineKey;
  std::optional<TicketUsageFooterModel> usage;
};

struct TicketCardModel {
  std::string key;
  std::string title;
  std::string description;
  std::int64_t subjectiveDecisionCount = 0;
  StringValue statusText;
  std::optional<StringValue> statusNote;
  std::optional<StringValue> statusDetail;
  bool tappable = false;
  TicketCardActions actions;
  std::optional<RivuTicket> ticket;
  std::optional<std::string> label;
  std::int64_t priority = 0;
  std::optional<TicketStatusChipModel> chip;
  std::optional<TicketCardFooter> footer;

  // The header line shows only with a label that is not blank.
  bool showsHeader() const;
  // Chip, else note, else status text; absent where the chip stands.
  std::optional<StringValue> headerStatus() const;
};

}  // namespace trevix
