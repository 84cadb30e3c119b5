#pragma once

// The ticket board's layout, decided from one TicketListView: which sections are presented and
// in which order, the rows of each with their cards, the notices, the empty state and the paging
// boundaries. Pure: the providers' per-card lookups come in as functions, so the rules are tested
// without a board.

#include "gateway/foundation/rivu_ticket_board.h"
#include "tickets/cards/ticket_card_rules.h"
#include "tickets/presentation/ticket_list_view.h"

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

enum class TicketCardRowKind { job, planned, cancelled, terminal };

// One card of the board and the records its controls act on.
struct TicketBoardCardRow {
  TicketCardRowKind kind = TicketCardRowKind::job;
  RivuTicketBoardSection section = RivuTicketBoardSection::active;
  std::string key;
  std::optional<RivuJob> job;
  std::optional<RivuTicket> ticket;
  std::optional<RivuReviewItem> record;
  bool isError = false;
  TicketCardModel card;
};

enum class TicketSectionTrailing { none, queueAllPlanned, deleteAllCompleted };

// A bulk control trailing a header, closed or as its inline confirmation.
struct TicketBulkControlState {
  bool open = false;
  bool enabled = true;
  std::string key;
  std::string confirmationKey;
};

struct TicketBoardSectionLayout {
  RivuTicketBoardSection section = RivuTicketBoardSection::active;
  std::string headerId;
  StringValue title;
  TicketSectionTrailing trailing = TicketSectionTrailing::none;
  std::optional<TicketBulkControlState> bulk;
  std::optional<StringValue> errorLine;
  std::string errorKey;
  std::vector<TicketBoardCardRow> rows;
  // Queued and planned rows are reordered by dragging; a new revision rebuilds the list.
  bool reorderable = false;
  std::string reorderKey;
  // Rows after the reorderable ones (cancelled tickets).
  std::vector<TicketBoardCardRow> fixedRows;
  // The boundary with feedback at the section's end, keyed "<project id>/<section>".
  std::optional<std::string> boundaryKey;
  std::string key() const { return "trevix-code-work-stage-" + headerId; }
};

// A place in the board's column: a presented section, or the boundary of one that is not.
struct TicketBoardSlot {
  RivuTicketBoardSection section = RivuTicketBoardSection::active;
  std::optional<TicketBoardSectionLayout> presented;
  // "<project id>/<section>/unpresented" when the section is not presented.
  std::string unpresentedBoundaryKey;
  // A gap of 18 before it (a presented section that is not the first one).
  bool gapBefore = false;
};

enum class TicketBoardNoticeKind { none, editFailure, actionError };

struct TicketSyncNoticeModel {
  StringValue text;
  bool progress = false;
};

struct TicketBoardLayout {
  bool hasProject = false;
  std::string projectId;
  TicketBoardNoticeKind notice = TicketBoardNoticeKind::none;
  StringValue noticeText;
  std::optional<TicketSyncNoticeModel> syncNotice;
  bool emptyState = false;
  bool gapAfterNotice = false;
  std::vector<TicketBoardSlot> slots;
  bool anyPresented() const;
  const TicketBoardSectionLayout* section(RivuTicketBoardSection section) const;
};

// Lookups of the providers that the cards need.
struct TicketBoardLookups {
  std::function<std::string(const RivuTicket&)> ticketLabel;
  std::function<std::optional<RivuUsageSummary>(const std::string& ticketId,
                                                const std::optional<std::string>& jobId,
                                                const std::optional<RivuUsageSummary>& terminal)>
      usageSummary;
  std::function<std::optional<Instant>(const RivuJob&)> usageStartedAt;
  std::function<std::exception_ptr(const std::string& ticketId)> startFailure;
};

struct TicketBoardLayoutRules {
  // Errors before completed, unlike the board order keys.
  static constexpr std::array<RivuTicketBoardSection, 6> kDisplayOrder = {
      RivuTicketBoardSection::active,  RivuTicketBoardSection::review,
      RivuTicketBoardSection::queued,  RivuTicketBoardSection::planned,
      RivuTicketBoardSection::errors,  RivuTicketBoardSection::completed};

  static TicketBoardLayout build(const TicketListView& view, const TicketBoardLookups& lookups,
                                 const std::set<std::string>& startingTicketIds = {});

  // Which callbacks the section gives the card of a job.
  static TicketJobCardOffers jobCardOffers(RivuTicketBoardSection section, const RivuJob& job,
                                           bool hasTicket);
  // The sync notice, none when it shows nothing.
  static std::optional<TicketSyncNoticeModel> syncNotice(const TicketBoardSyncState& state,
                                                         bool anyPresented);
  // Whether a section's boundary shows a progress indicator.
  static bool pageFeedbackShowsProgress(const TicketBoardSectionState& section,
                                        const TicketBoardSyncState& sync);
};

// A paging boundary's two remembered values and its decision on each layout pass. The view
// calls `layoutPass` on every pass and, after the frame, `runScheduled` with the state then.
class TicketPageBoundaryRule {
 public:
  static constexpr double kNearDistance = 240;

  struct Request {
    bool newlyNear = false;
    std::string projectId;
  };

  // `remainingCacheExtent` above 0 means the segment lies within the list's cache extent;
  // `scrolledPastStart` is how far the list has scrolled past the segment's start. True when a
  // request was scheduled by this pass.
  // Whether the list's cache extent reaches the segment and has scrolled past its start by at
  // most kNearDistance.
  static bool isNear(double remainingCacheExtent, double scrolledPastStart);
  bool layoutPass(double remainingCacheExtent, double scrolledPastStart,
                  const TicketBoardSectionState& state, const std::string& projectId);
  // After the frame: whether to ask for the page now. Clears the scheduled request.
  bool runScheduled(bool mounted, bool near, const std::string& boundProjectId,
                    const TicketBoardSectionState& state);
  bool scheduled() const { return m_request.has_value(); }
  bool wasNear() const { return m_wasNear; }

 private:
  std::optional<Request> m_request;
  bool m_wasNear = false;
};

}  // namespace trevix
