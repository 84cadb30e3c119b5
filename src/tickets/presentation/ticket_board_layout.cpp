/*
 * Builds the ticket board's layout from one view: the reconciled work is split into rows per
 * section, the snapshot's tickets and jobs are indexed once, and the sections are then made in
 * display order. A section without rows yields none and leaves only a boundary key in its slot.
 * Cards come from row helpers that fill an input, have TicketCardRules make the card and then move
 * the input's records into the row. The sync notice and the empty state come last because they
 * depend on whether a section was presented. The paging rule at the end is separate and keeps
 * state between calls.
 */
#include "tickets/presentation/ticket_board_layout.h"

#include "base/enum_names.h"
#include "base/text.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"
#include "tickets/board/work_reconciler.h"
#include "tickets/presentation/ticket_list_provider_impl.h"
#include "tickets/presentation/work_string_utils.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace trevix {
namespace {

// The records are held by value, because boardRowsOf lets go of the reconciliation they come from
// when it returns.
struct BoardRows {
  std::vector<RivuJob> active;
  std::vector<RivuJob> review;
  std::vector<RivuJob> queued;
  std::vector<RivuTicket> planned;
  std::vector<RivuTicket> cancelled;
  std::vector<RivuReviewItem> errors;
  std::vector<RivuReviewItem> completed;
};

// Requires a snapshot in the view, which is dereferenced unchecked; build returns early without
// one.
BoardRows boardRowsOf(const TicketListView& view) {
  const TicketBoardSnapshot& snapshot = *view.snapshot;
  // The shared pointer stays in a local so that the reference below remains valid for the whole
  // function.
  const std::shared_ptr<const WorkReconciliation> reconciled = snapshot.work();
  const WorkReconciliation& work = *reconciled;
  BoardRows rows;
  for (const RivuJob& job : work.activeJobs) {
    (job.status == RivuJobStatus::approved ? rows.review : rows.active).push_back(job);
  }
  rows.queued = TicketListProviderImpl::orderQueuedJobs(work.queuedJobs, view.queuedOrder);
  rows.planned = TicketListProviderImpl::orderTickets(work.plannedTickets, view.plannedOrder);
  rows.cancelled = work.cancelledTickets;
  for (const RivuReviewItem& item : work.completedItems) {
    const auto section = snapshot.sectionForTicket(item.ticketId);
    // The item's own failure is only the first guess, and the section the snapshot gives for the
    // ticket overrides it both ways. A failed item whose ticket is in completed goes to completed,
    // and an unfailed one whose ticket is in errors goes to errors. With another section or none,
    // the guess stands.
    bool isError = item.hasFailure();
    if (section == RivuTicketBoardSection::errors) isError = true;
    if (section == RivuTicketBoardSection::completed) isError = false;
    (isError ? rows.errors : rows.completed).push_back(item);
  }
  return rows;
}

// The snapshot's tickets by id, and the tickets whose jobs keep them from deletion, found once
// per layout: a scan per card made a large board's every change quadratic.
struct BoardIndex {
  explicit BoardIndex(const TicketBoardSnapshot& snapshot) {
    ticketsById.reserve(snapshot.tickets.size());
    // The first of an id wins, as a scan from the front finds it.
    for (const RivuTicket& ticket : snapshot.tickets) ticketsById.try_emplace(ticket.id, &ticket);
    for (const RivuJob& job : snapshot.jobs) {
      // One such job is enough to block deletion, however many other jobs the ticket has.
      if (job.preventsTicketDeletion()) undeletable.insert(job.ticketId);
    }
  }
  // Hands out a copy, so a row can own its ticket and outlive the index.
  std::optional<RivuTicket> ticketFor(const std::string& id) const {
    const auto it = ticketsById.find(id);
    if (it == ticketsById.end()) return std::nullopt;
    return *it->second;
  }

  // The keys view strings inside the snapshot and the values point at its tickets, so the index
  // must not outlive the snapshot or be used after its vectors change.
  std::unordered_map<std::string_view, const RivuTicket*> ticketsById;
  std::unordered_set<std::string_view> undeletable;
};

bool contains(const std::set<std::string>& ids, const std::string& id) {
  return ids.contains(id);
}

// The open state of a bulk confirmation is kept as a marker in a set of ids; an absent set counts
// as closed.
bool markerOpen(const std::optional<std::set<std::string>>& ids, const char* marker) {
  return ids && ids->contains(marker);
}

std::string sectionName(RivuTicketBoardSection section) {
  return std::string(enumName(section));
}

// A job whose ticket is not in the snapshot still gets a row, but without a label or an open
// delete confirmation, and with only the offers that need no ticket.
TicketBoardCardRow jobRow(const TicketListView& view, const TicketBoardLookups& lookups,
                          const BoardIndex& index, RivuTicketBoardSection section,
                          const RivuJob& job) {
  const TicketBoardSnapshot& snapshot = *view.snapshot;
  const std::optional<RivuTicket> ticket = index.ticketFor(job.ticketId);
  TicketJobCardInput input{.job = job, .ticket = ticket};
  input.offers = TicketBoardLayoutRules::jobCardOffers(section, job, ticket.has_value());
  if (ticket) {
    input.label = lookups.ticketLabel ? lookups.ticketLabel(*ticket) : std::string();
    const bool busyMark = contains(view.busyActionIds, ticket->id);
    // A provisional delivery identity makes the card busy everywhere but in review, where only the
    // ticket's own busy mark counts.
    input.busy = section == RivuTicketBoardSection::review
                     ? busyMark
                     : busyMark || TicketListProviderImpl::deliveryIdentityIsProvisional(job, ticket);
    input.providerChanging = contains(snapshot.providerChangeTicketIds, ticket->id);
    // Review cards are not offered the delete controls, so a pending delete of the same ticket
    // must not open a confirmation there.
    input.deleteOpen = section != RivuTicketBoardSection::review &&
                       view.pendingDeleteTicketId == ticket->id;
  } else {
    input.busy = TicketListProviderImpl::deliveryIdentityIsProvisional(job, std::nullopt);
  }
  // The lookups are optional: calling an empty std::function throws, so each is tested before its
  // call.
  if (lookups.usageSummary) input.usageSummary = lookups.usageSummary(job.ticketId, job.id, {});
  if (lookups.usageStartedAt) input.usageStartedAt = lookups.usageStartedAt(job);

  // The card first: the row then takes the input's records rather than copies of them.
  TicketCardModel card = TicketCardRules::jobCard(input);
  TicketBoardCardRow row{.kind = TicketCardRowKind::job,
                         .section = section,
                         .job = std::move(input.job),
                         .ticket = std::move(input.ticket),
                         .card = std::move(card)};
  // Active and queued share a prefix, so a job keeps its key when it moves between them, while
  // review gives it a new one. Job "7" is "trevix-code-work-job-7" in the first two and
  // "trevix-code-work-review-7" in review.
  row.key = (section == RivuTicketBoardSection::review ? "trevix-code-work-review-"
                                                       : "trevix-code-work-job-") +
            job.id;
  row.card.key = row.key;
  return row;
}

// Serves both kinds of ticket in the planned section; `cancelled` selects the card, the kind and
// the key.
TicketBoardCardRow plannedRow(const TicketListView& view, const TicketBoardLookups& lookups,
                              const RivuTicket& ticket, bool cancelled,
                              const std::set<std::string>& starting) {
  const TicketBoardSnapshot& snapshot = *view.snapshot;
  TicketPlannedCardInput input{.ticket = ticket};
  input.label = lookups.ticketLabel ? lookups.ticketLabel(ticket) : std::string();
  // An id that starts with "predicted-" makes either kind busy, but a number of zero or below does
  // so only for a planned ticket. A cancelled ticket with number 0 is therefore not busy on that
  // account.
  input.busy = contains(view.busyActionIds, ticket.id) || ticket.id.starts_with("predicted-") ||
               (!cancelled && ticket.number <= 0);
  input.providerChanging = contains(snapshot.providerChangeTicketIds, ticket.id);
  input.deleteOpen = view.pendingDeleteTicketId == ticket.id;
  input.tap = true;
  input.starting = starting.contains(ticket.id);
  if (!cancelled && lookups.startFailure) input.startFailure = lookups.startFailure(ticket.id);
  TicketCardModel card =
      cancelled ? TicketCardRules::cancelledCard(input) : TicketCardRules::plannedCard(input);
  // The section is planned for cancelled tickets too, since their rows are shown at the end of
  // that section.
  TicketBoardCardRow row{.kind = cancelled ? TicketCardRowKind::cancelled
                                           : TicketCardRowKind::planned,
                         .section = RivuTicketBoardSection::planned,
                         .ticket = std::move(input.ticket),
                         .card = std::move(card)};
  // The key changes with the kind: ticket "t1" is "trevix-code-ticket-t1" while planned and plain
  // "t1" once cancelled.
  row.key = cancelled ? ticket.id : "trevix-code-ticket-" + ticket.id;
  row.card.key = row.key;
  return row;
}

TicketBoardCardRow terminalRow(const TicketListView& view, const TicketBoardLookups& lookups,
                               const BoardIndex& index, const RivuReviewItem& record,
                               bool isError) {
  TicketTerminalEntryInput input{.record = record, .isError = isError};
  input.ticket = index.ticketFor(record.ticketId);
  std::optional<RivuUsageSummary> terminal;
  if (record.usageSummary) terminal = *record.usageSummary;
  // The record's own summary is handed to the lookup, whose answer is then used as it is, even
  // when it is none. Only without a lookup does the record's summary go straight to the card.
  input.usageSummary = lookups.usageSummary
                           ? lookups.usageSummary(record.ticketId, record.deliveryJobId, terminal)
                           : terminal;
  // Without its ticket the entry still appears, from the record alone, and the ticket's label,
  // busy mark, delete controls and start failure are left unset.
  if (input.ticket) {
    const RivuTicket& ticket = *input.ticket;
    input.label = lookups.ticketLabel ? lookups.ticketLabel(ticket) : std::string();
    input.busy = contains(view.busyActionIds, ticket.id);
    // Both the ticket itself and its jobs must allow deletion. The index answers for the jobs, so
    // this costs one lookup per card.
    input.deleteOffered = ticket.canDelete() && !index.undeletable.contains(ticket.id);
    input.deleteOpen = view.pendingDeleteTicketId == ticket.id;
    if (lookups.startFailure) input.startFailure = lookups.startFailure(ticket.id);
  }
  TicketCardModel card = TicketCardRules::terminalEntry(input);
  TicketBoardCardRow row{.kind = TicketCardRowKind::terminal,
                         .section = isError ? RivuTicketBoardSection::errors
                                            : RivuTicketBoardSection::completed,
                         .ticket = std::move(input.ticket),
                         .record = std::move(input.record),
                         .isError = isError,
                         .card = std::move(card)};
  // Keyed by the record and not the ticket, so several records of one ticket have separate keys.
  row.key = (isError ? "trevix-code-error-entry-" : "trevix-code-completed-entry-") + record.id;
  return row;
}

TicketBoardSectionLayout sectionShell(RivuTicketBoardSection section, StringValue title) {
  TicketBoardSectionLayout layout;
  layout.section = section;
  layout.headerId = sectionName(section);
  layout.title = std::move(title);
  return layout;
}

// What a section is built from: the view, the lookups, the board's rows and the tickets starting.
struct BoardSectionInputs {
  // These are references to locals and arguments of build, so the struct must not be kept after it
  // returns.
  const TicketListView& view;
  const TicketBoardLookups& lookups;
  const BoardRows& rows;
  const std::set<std::string>& startingTicketIds;
  const BoardIndex& index;
};

// Shared by active, review and queued; the section passed in also decides the offers and keys of
// its rows.
std::optional<TicketBoardSectionLayout> jobSection(const BoardSectionInputs& in,
                                                   RivuTicketBoardSection section,
                                                   const std::vector<RivuJob>& jobs,
                                                   StringValue title) {
  if (jobs.empty()) return std::nullopt;
  TicketBoardSectionLayout presented = sectionShell(section, std::move(title));
  // Reserved: a row that moves on a vector's growth is copied whole, records and all.
  presented.rows.reserve(jobs.size());
  for (const RivuJob& job : jobs) {
    presented.rows.push_back(jobRow(in.view, in.lookups, in.index, section, job));
  }
  return presented;
}

std::optional<TicketBoardSectionLayout> queuedSection(const BoardSectionInputs& in) {
  auto presented =
      jobSection(in, RivuTicketBoardSection::queued, in.rows.queued, localized(AppString::upNext));
  if (!presented) return presented;
  presented->reorderable = true;
  // The revision is taken from the rows in their displayed order and from the snapshot's tickets,
  // and becomes part of the list's key.
  presented->reorderKey = "trevix-code-queued-reorder-list-" +
                          std::to_string(TicketListProviderImpl::queuedJobsPresentationRevision(
                              in.rows.queued, in.view.snapshot->tickets));
  return presented;
}

std::optional<TicketBoardSectionLayout> plannedSection(const BoardSectionInputs& in) {
  const TicketListView& view = in.view;
  const BoardRows& rows = in.rows;
  // Cancelled tickets alone are enough to present the section. With none planned and two cancelled
  // it has a header, no bulk control, no reorderable rows and two fixed rows.
  if (rows.planned.empty() && rows.cancelled.empty()) return std::nullopt;
  TicketBoardSectionLayout presented =
      sectionShell(RivuTicketBoardSection::planned, localized(AppString::planned));
  if (!rows.planned.empty()) {
    presented.trailing = TicketSectionTrailing::queueAllPlanned;
    // The same marker is looked up in two sets: in the action ids it opens the confirmation, in
    // the busy ids it disables the control.
    presented.bulk = TicketBulkControlState{
        .open = markerOpen(view.queueAllPlannedActionIds,
                           TicketListProviderImpl::kQueueAllPlannedMarker),
        .enabled = !contains(view.busyActionIds, TicketListProviderImpl::kQueueAllPlannedMarker),
        .key = "trevix-code-queue-all-planned",
        .confirmationKey = "trevix-code-queue-all-planned-confirmation"};
  }
  // Tested apart from the planned rows, so the error still shows when only cancelled tickets are
  // left.
  if (view.queueAllPlannedError) {
    presented.errorLine = WorkStringUtils::queueAllPlannedError(view.queueAllPlannedError);
    presented.errorKey = "trevix-code-queue-all-planned-error";
  }
  presented.reorderable = true;
  presented.reorderKey =
      "trevix-code-planned-reorder-list-" +
      std::to_string(TicketListProviderImpl::plannedTicketsPresentationRevision(rows.planned));
  presented.rows.reserve(rows.planned.size());
  presented.fixedRows.reserve(rows.cancelled.size());
  for (const RivuTicket& ticket : rows.planned) {
    presented.rows.push_back(plannedRow(view, in.lookups, ticket, false, in.startingTicketIds));
  }
  for (const RivuTicket& ticket : rows.cancelled) {
    // The starting set is empty here, so a cancelled card does not show as starting even if its id
    // is among the starting tickets.
    presented.fixedRows.push_back(plannedRow(view, in.lookups, ticket, true, {}));
  }
  return presented;
}

std::optional<TicketBoardSectionLayout> errorsSection(const BoardSectionInputs& in) {
  if (in.rows.errors.empty()) return std::nullopt;
  TicketBoardSectionLayout presented =
      sectionShell(RivuTicketBoardSection::errors, localized(AppString::errors));
  presented.rows.reserve(in.rows.errors.size());
  for (const RivuReviewItem& record : in.rows.errors) {
    presented.rows.push_back(terminalRow(in.view, in.lookups, in.index, record, true));
  }
  return presented;
}

std::optional<TicketBoardSectionLayout> completedSection(const BoardSectionInputs& in) {
  const TicketListView& view = in.view;
  if (in.rows.completed.empty()) return std::nullopt;
  TicketBoardSectionLayout presented =
      sectionShell(RivuTicketBoardSection::completed, localized(AppString::statusComplete));
  presented.trailing = TicketSectionTrailing::deleteAllCompleted;
  presented.bulk = TicketBulkControlState{
      .open = markerOpen(view.selectedTerminalRecordIds,
                         TicketListProviderImpl::kDeleteAllCompletedMarker),
      .enabled = !contains(view.busyActionIds, TicketListProviderImpl::kDeleteAllCompletedMarker),
      .key = "trevix-code-delete-all-completed",
      .confirmationKey = "trevix-code-delete-all-completed-confirmation"};
  if (view.deleteAllCompletedError) {
    presented.errorLine = WorkStringUtils::completedDeleteError(view.deleteAllCompletedError);
    presented.errorKey = "trevix-code-completed-delete-error";
  }
  presented.rows.reserve(in.rows.completed.size());
  for (const RivuReviewItem& record : in.rows.completed) {
    presented.rows.push_back(terminalRow(view, in.lookups, in.index, record, false));
  }
  return presented;
}

// A new section needs a case here as well as a place in kDisplayOrder; without the case it falls
// through to none and is treated as not presented.
std::optional<TicketBoardSectionLayout> presentedSection(const BoardSectionInputs& in,
                                                         RivuTicketBoardSection section) {
  switch (section) {
    case RivuTicketBoardSection::active:
      return jobSection(in, section, in.rows.active, localized(AppString::active));
    case RivuTicketBoardSection::review:
      return jobSection(in, section, in.rows.review, localized(FoundationString::ticketReview));
    case RivuTicketBoardSection::queued:
      return queuedSection(in);
    case RivuTicketBoardSection::planned:
      return plannedSection(in);
    case RivuTicketBoardSection::errors:
      return errorsSection(in);
    case RivuTicketBoardSection::completed:
      return completedSection(in);
  }
  return std::nullopt;
}

// The notice above the board: a failed ticket edit speaks over a failed ticket action.
void setBoardNotice(TicketBoardLayout& layout, const TicketListView& view) {
  if (view.ticketEditApplyError) {
    layout.notice = TicketBoardNoticeKind::editFailure;
    const StringValue readable = ActionableErrorText::readable(view.ticketEditApplyError);
    // The same error gets a different sentence when the failed edit was a change of provider.
    layout.noticeText = view.ticketEditApplyFailedProviderChange
                            ? localized(TicketProviderChangeString::failed, {{"error", readable}})
                            : localized(TicketProviderChangeString::editFailed,
                                        {{"error", readable}});
  } else if (view.ticketActionError && view.ticketActionErrorLabel) {
    // An action error without its label gives no notice, as the text cannot be made without it.
    layout.notice = TicketBoardNoticeKind::actionError;
    layout.noticeText =
        WorkStringUtils::ticketActionError(view.ticketActionError, *view.ticketActionErrorLabel);
  }
}

}  // namespace

bool TicketBoardLayout::anyPresented() const {
  return std::any_of(slots.begin(), slots.end(),
                     [](const TicketBoardSlot& slot) { return slot.presented.has_value(); });
}

// Returns null for a section that is not presented, even though it has a slot. The pointer leads
// into this layout's slots, so it is valid only while they are unchanged.
const TicketBoardSectionLayout* TicketBoardLayout::section(RivuTicketBoardSection section) const {
  for (const TicketBoardSlot& slot : slots) {
    if (slot.section == section && slot.presented) return &*slot.presented;
  }
  return nullptr;
}

// Offers begin at their defaults and each section switches on its own. All but the pull request
// link need the ticket, since the other controls act on it.
TicketJobCardOffers TicketBoardLayoutRules::jobCardOffers(RivuTicketBoardSection section,
                                                          const RivuJob& job, bool hasTicket) {
  TicketJobCardOffers offers;
  const bool paused = job.status == RivuJobStatus::paused;
  switch (section) {
    case RivuTicketBoardSection::active:
      offers.tap = offers.edit = offers.deleteTrio = hasTicket;
      offers.pause = hasTicket && (job.isActivelyWorking() || job.isWaitingForHost());
      // Active jobs resume from paused and also from needing a human, whereas queued ones resume
      // only from paused.
      offers.resume = hasTicket && (paused || job.status == RivuJobStatus::needsHuman);
      // An active job can be removed only between the request to start it and its actual start.
      // With a requested time and no started time it is offered; once a started time is set, it is
      // not.
      offers.remove = hasTicket && job.status == RivuJobStatus::queued && !job.startedAtIso8601 &&
                      job.startRequestedAtIso8601.has_value();
      break;
    case RivuTicketBoardSection::queued:
      offers.tap = offers.edit = offers.deleteTrio = offers.remove = hasTicket;
      // Resume and start now exclude each other, so a queued card with a ticket has exactly one of
      // them.
      offers.resume = hasTicket && paused;
      offers.startNow = hasTicket && !paused;
      break;
    case RivuTicketBoardSection::review:
      offers.tap = offers.merge = hasTicket;
      // Trimmed first, so an absent address and one of blanks alone both leave the link off.
      offers.openPullRequest = !text::trim(job.prUrl.value_or("")).empty();
      break;
    default:
      break;
  }
  return offers;
}

std::optional<TicketSyncNoticeModel> TicketBoardLayoutRules::syncNotice(
    const TicketBoardSyncState& state, bool anyPresented) {
  // Speaks only for a board with nothing to show yet: one presented section or a snapshot already
  // received silences it.
  if (anyPresented || state.hasSnapshot) return std::nullopt;
  if (!state.failure && !state.isSynchronizing && !state.awaitingConnection) return std::nullopt;
  TicketSyncNoticeModel notice;
  // Waiting for a connection outranks the rest and shows no progress. A failure with a new
  // synchronization under way reads as loading with progress; a failure alone reads as updates
  // pending without it.
  notice.progress = state.isSynchronizing && !state.awaitingConnection;
  if (state.awaitingConnection) {
    notice.text = localized(AppString::ticketUpdatesWaitingForConnection);
  } else if (!state.failure || state.isSynchronizing) {
    notice.text = localized(AppString::loadingTickets);
  } else {
    notice.text = localized(AppString::ticketUpdatesPending);
  }
  return notice;
}

// A section's own indicator gives way while the board's synchronization runs, waits or has failed,
// so a loading section shows progress only when none of these holds.
bool TicketBoardLayoutRules::pageFeedbackShowsProgress(const TicketBoardSectionState& section,
                                                       const TicketBoardSyncState& sync) {
  return section.isLoading && !sync.failure && !sync.isSynchronizing && !sync.awaitingConnection;
}

TicketBoardLayout TicketBoardLayoutRules::build(const TicketListView& view,
                                                const TicketBoardLookups& lookups,
                                                const std::set<std::string>& startingTicketIds) {
  TicketBoardLayout layout;
  const auto projectId = view.snapshot ? view.snapshot->projectId() : std::nullopt;
  // Without a snapshot or project the layout stays at its defaults: no slots, no notices and no
  // empty state.
  if (!projectId) return layout;
  const TicketBoardSnapshot& snapshot = *view.snapshot;
  layout.hasProject = true;
  layout.projectId = *projectId;
  setBoardNotice(layout, view);

  // Rows and index must be made before the inputs and stay alive through the loop, because the
  // inputs only refer to them.
  const BoardRows rows = boardRowsOf(view);
  const BoardIndex index(snapshot);
  const BoardSectionInputs inputs{.view = view,
                                  .lookups = lookups,
                                  .rows = rows,
                                  .startingTicketIds = startingTicketIds,
                                  .index = index};
  bool first = true;
  // Every section in the order gets a slot, presented or not, so the number and order of slots
  // stay fixed.
  for (const RivuTicketBoardSection section : kDisplayOrder) {
    TicketBoardSlot slot{.section = section};
    if (std::optional<TicketBoardSectionLayout> presented = presentedSection(inputs, section)) {
      const TicketBoardSectionState state = snapshot.sectionState(section);
      // The boundary is keyed only when paging has something to say: more to load, a load running
      // or done, or a page error.
      if (state.canLoadMore || state.isLoading || state.isLoaded || state.pageError) {
        presented->boundaryKey = *projectId + "/" + sectionName(section);
      }
      // The gap counts presented sections, not slots. If active and review are absent, queued
      // comes first without a gap and planned, when presented, gets one.
      slot.gapBefore = !first;
      first = false;
      slot.presented = std::move(presented);
    } else {
      // The suffix keeps this boundary's key distinct from the one the section has when presented.
      slot.unpresentedBoundaryKey = *projectId + "/" + sectionName(section) + "/unpresented";
    }
    layout.slots.push_back(std::move(slot));
  }

  const bool anyPresented = layout.anyPresented();
  layout.syncNotice = syncNotice(snapshot.syncState, anyPresented);
  // An empty board is claimed only once a snapshot has arrived. The sync notice needs the
  // opposite, so the two do not appear together.
  layout.emptyState = !anyPresented && snapshot.syncState.hasSnapshot;
  layout.gapAfterNotice = layout.notice != TicketBoardNoticeKind::none && anyPresented;
  return layout;
}

// The limit is inclusive and a segment whose start is not yet passed counts as near. With an
// extent of 10, a distance of 240 is near and 241 is not; with an extent of 0 neither is.
bool TicketPageBoundaryRule::isNear(double remainingCacheExtent, double scrolledPastStart) {
  return remainingCacheExtent > 0 && scrolledPastStart <= kNearDistance;
}

bool TicketPageBoundaryRule::layoutPass(double remainingCacheExtent, double scrolledPastStart,
                                        const TicketBoardSectionState& state,
                                        const std::string& projectId) {
  const bool near = isNear(remainingCacheExtent, scrolledPastStart);
  // The old value is saved and the new one stored before any return, so a pass that schedules
  // nothing is still remembered by the next.
  const bool wasNear = m_wasNear;
  m_wasNear = near;
  if (!near || !state.canLoadMore || state.isLoading || m_request) return false;
  // After a page error, staying near does not ask again, which would repeat a failing request on
  // every pass. Scrolling away stores false, and coming back then allows a new try.
  if (state.pageError && wasNear) return false;
  // With a page error this point is reached only on coming near, so the request is newly near.
  // Without one, a second consecutive near pass can still schedule, but with newlyNear false.
  m_request = Request{.newlyNear = state.pageError ? true : !wasNear, .projectId = projectId};
  return true;
}

// The caller passes the state as it is after the frame, since the list, the project or the load
// may have changed after the request was scheduled.
bool TicketPageBoundaryRule::runScheduled(bool mounted, bool near,
                                          const std::string& boundProjectId,
                                          const TicketBoardSectionState& state) {
  if (!m_request) return false;
  const Request request = *m_request;
  // Cleared before the checks, so a refused request does not block layoutPass, which schedules
  // nothing while one is pending.
  m_request.reset();
  // A request made for one project must not load a page for another that was bound in the
  // meantime.
  if (!mounted || !near || boundProjectId != request.projectId) return false;
  // An error that appeared after scheduling stops the request unless the boundary had just come
  // near.
  return state.canLoadMore && !state.isLoading && (!state.pageError || request.newlyNear);
}

}  // namespace trevix
