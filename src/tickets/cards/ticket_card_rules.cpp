/*
 * Turns a job, a ticket or a terminal record into the card model that a view lays out. The job,
 * planned and terminal-entry builders derive one `enabled` flag, gather controls in display order,
 * let `withDelete` split off the delete pair, then fill in texts and footer. `terminalEntry` hands
 * over to `terminalCard` when the ticket is absent, and both take their footer from
 * `outcomeFooter`. `TicketPlannedCardState` remembers a pressed start between calls: `pressStart`
 * opens it, and `update` must then be told of busy changes to close it.
 */
#include "tickets/cards/ticket_card_rules.h"

#include "base/text.h"
#include "base/value.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <algorithm>
#include <utility>

namespace trevix {
namespace {

bool isBlankText(const std::optional<std::string>& text) {
  return !text || text::trim(*text).empty();
}

// Checkpoints count only while the job waits for its host. The array check comes before the
// emptiness check, so a value of another kind reads as none.
bool jobHasCheckpoints(const RivuJob& job) {
  return job.isWaitingForHost() && job.checkpoints && job.checkpoints->is_array() &&
         !job.checkpoints->empty();
}

TicketControlAdornment changeIndicatorWhen(bool providerChanging) {
  return providerChanging ? TicketControlAdornment::changeIndicator
                          : TicketControlAdornment::none;
}

TicketCardControl cardControl(TicketCardControlKind kind, StringValue tooltip, bool selected,
                              bool enabled,
                              TicketControlAdornment adornment = TicketControlAdornment::none,
                              std::string key = {}) {
  return TicketCardControl{.kind = kind,
                           .tooltip = std::move(tooltip),
                           .selected = selected,
                           .enabled = enabled,
                           .adornment = adornment,
                           .key = std::move(key)};
}

TicketCardControl editControl(bool enabled, std::string key = {}) {
  return cardControl(TicketCardControlKind::edit, localized(AppString::editTicket), false, enabled,
                     TicketControlAdornment::none, std::move(key));
}

// The first condition that holds gives the note, so a provider change hides a pending start, which
// in turn hides both waits. With no note, `headerStatus` falls back to the status text.
std::optional<StringValue> jobStatusNote(const RivuJob& job, bool providerChanging,
                                         bool startPending) {
  if (providerChanging) return localized(TicketProviderChangeString::changing);
  if (startPending) return localized(TicketStartString::starting);
  if (job.isWaitingForDelivery()) return localized(TicketRecoveryString::waitingToRetryDelivery);
  if (job.isWaitingForHost()) {
    // Without checkpoints the note speaks of waiting, not of resuming. With them it names the
    // backend if that is codex or claude, and an absent backend gets the general wording.
    if (!jobHasCheckpoints(job)) return localized(FoundationString::waitingForMac);
    const std::string backend = job.agentBackend.value_or("");
    if (backend == "codex") return localized(TicketRecoveryString::waitingToResumeWithCodex);
    if (backend == "claude") return localized(TicketRecoveryString::waitingToResumeWithClaude);
    return localized(TicketRecoveryString::waitingToResume);
  }
  return std::nullopt;
}

// The first matching state ends the search, even with no detail to show: a paused job without a
// recovery reason shows nothing, though its ticket may have a start block reason. The same holds
// for a wait on the host without checkpoints.
std::optional<StringValue> jobStatusDetail(const RivuJob& job,
                                           const std::optional<RivuTicket>& ticket,
                                           bool providerChanging) {
  if (providerChanging) return std::nullopt;
  if (job.status == RivuJobStatus::paused) {
    if (!job.recoveryReason) return std::nullopt;
    return StringValue::string(*job.recoveryReason);
  }
  if (job.isWaitingForHost()) {
    if (!jobHasCheckpoints(job)) return std::nullopt;
    return localized(TicketRecoveryString::waitingForHostCapacity);
  }
  if (job.status == RivuJobStatus::queued && ticket && !isBlankText(ticket->startBlockReason)) {
    return ActionableErrorText::startReason(*ticket->startBlockReason);
  }
  return std::nullopt;
}

// The delete action takes the edit control as companion, else the first other control, which
// then leaves the row.
TicketCardActions withDelete(std::optional<TicketCardControl> edit,
                             std::vector<TicketCardControl> controls, bool offered, bool open,
                             bool enabled) {
  TicketCardActions actions;
  // Without a delete action there is no companion place, so the edit control leads the row and the
  // others follow.
  if (!offered) {
    if (edit) actions.controls.push_back(std::move(*edit));
    for (auto& control : controls) actions.controls.push_back(std::move(control));
    return actions;
  }
  TicketDeleteActionModel action{.open = open, .enabled = enabled, .companion = std::move(edit)};
  // With no edit and the controls pause and startNow, pause becomes the companion and the row
  // keeps startNow. The moved-out front must be erased, or an emptied second pause would stay in
  // the row.
  if (!action.companion && !controls.empty()) {
    action.companion = std::move(controls.front());
    controls.erase(controls.begin());
  }
  actions.deleteAction = std::move(action);
  actions.controls = std::move(controls);
  return actions;
}

}  // namespace

// Folds the ticket statuses into three. Whatever is not cancelled, needsHuman or failed reads as
// done, even working, and so will a new status until it gets a case.
TicketLifecycleStatus TicketLifecycleStatusRules::fromTicketStatus(RivuTicketStatus status) {
  switch (status) {
    case RivuTicketStatus::cancelled:
    case RivuTicketStatus::needsHuman:
      return TicketLifecycleStatus::paused;
    case RivuTicketStatus::failed:
      return TicketLifecycleStatus::error;
    default:
      return TicketLifecycleStatus::done;
  }
}

TicketStatusChipModel TicketStatusChipModel::of(const std::string& recordId,
                                                RivuTicketStatus ticketStatus) {
  TicketStatusChipModel chip;
  chip.status = TicketLifecycleStatusRules::fromTicketStatus(ticketStatus);
  chip.key = "trevix-code-work-status-" + recordId;
  // Text and colour follow the folded status, so cancelled and needsHuman chips look alike.
  switch (chip.status) {
    case TicketLifecycleStatus::done:
      chip.text = localized(TicketStatusString::done);
      chip.rgb = 0x2BBF8A;
      break;
    case TicketLifecycleStatus::paused:
      chip.text = localized(TicketStatusString::paused);
      chip.rgb = 0xFFB84D;
      break;
    case TicketLifecycleStatus::error:
      chip.text = localized(TicketStatusString::error);
      chip.rgb = kTicketErrorRed;
      break;
  }
  return chip;
}

bool TicketCardModel::showsHeader() const { return label && !text::trim(*label).empty(); }

std::optional<StringValue> TicketCardModel::headerStatus() const {
  if (chip) return std::nullopt;
  if (statusNote) return statusNote;
  return statusText;
}

// With no default branch, a compiler that checks enum switches can report a status left out; the
// return after the switch serves values outside the enumerators.
StringValue TicketCardRules::jobStatusText(RivuJobStatus status) {
  switch (status) {
    case RivuJobStatus::idle: return localized(AppString::statusIdle);
    case RivuJobStatus::queued: return localized(AppString::statusQueued);
    case RivuJobStatus::working: return localized(AppString::statusWorking);
    case RivuJobStatus::workerComplete: return localized(AppString::statusWorkerComplete);
    case RivuJobStatus::reviewing: return localized(AppString::statusReviewing);
    case RivuJobStatus::changesRequested: return localized(AppString::statusChangesRequested);
    case RivuJobStatus::approved: return localized(AppString::statusApproved);
    case RivuJobStatus::needsHuman: return localized(AppString::statusNeedsHuman);
    case RivuJobStatus::validating: return localized(AppString::statusValidating);
    case RivuJobStatus::previewing: return localized(AppString::statusPreviewing);
    case RivuJobStatus::merging: return localized(AppString::statusMerging);
    case RivuJobStatus::merged: return localized(AppString::statusMerged);
    case RivuJobStatus::deployed: return localized(AppString::statusDeployed);
    case RivuJobStatus::paused: return localized(AppString::statusPaused);
    case RivuJobStatus::blocked: return localized(AppString::statusBlocked);
    case RivuJobStatus::cancelled: return localized(AppString::statusCancelled);
    case RivuJobStatus::failed: return localized(AppString::statusFailed);
    case RivuJobStatus::complete: return localized(AppString::statusComplete);
  }
  return localized(AppString::statusIdle);
}

// A draft shares the idle text and an accepted ticket the complete one, while merged keeps its
// own.
StringValue TicketCardRules::ticketStatusText(RivuTicketStatus status) {
  switch (status) {
    case RivuTicketStatus::draft: return localized(AppString::statusIdle);
    case RivuTicketStatus::planned: return localized(AppString::statusPlanned);
    case RivuTicketStatus::queued: return localized(AppString::statusQueued);
    case RivuTicketStatus::working: return localized(AppString::statusWorking);
    case RivuTicketStatus::selfReview: return localized(AppString::statusSelfReview);
    case RivuTicketStatus::validating: return localized(AppString::statusValidating);
    case RivuTicketStatus::previewing: return localized(AppString::statusPreviewing);
    case RivuTicketStatus::merging: return localized(AppString::statusMerging);
    case RivuTicketStatus::merged: return localized(AppString::statusMerged);
    case RivuTicketStatus::needsHuman: return localized(AppString::statusNeedsHuman);
    case RivuTicketStatus::cancelled: return localized(AppString::statusCancelled);
    case RivuTicketStatus::failed: return localized(AppString::statusFailed);
    case RivuTicketStatus::accepted: return localized(AppString::statusComplete);
  }
  return localized(AppString::statusIdle);
}

// Zero and negative priorities give no text, 1 is low, 2 is medium, and everything from 3 up is
// high, so 7 reads the same as 3.
std::optional<StringValue> TicketCardRules::priorityText(std::int64_t priority) {
  if (priority <= 0) return std::nullopt;
  if (priority == 1) return localized(AppString::lowPriority);
  if (priority == 2) return localized(AppString::mediumPriority);
  return localized(AppString::highPriority);
}

// Builds the card of a job whose ticket may be absent. `offers` decides which controls exist; this
// code decides their order, texts and adornments and whether they can be pressed.
TicketCardModel TicketCardRules::jobCard(const TicketJobCardInput& input) {
  const RivuJob& job = input.job;
  const TicketJobCardOffers& offers = input.offers;
  // While an action runs or the provider changes, every control and the delete button are disabled
  // together.
  const bool enabled = !input.busy && !input.providerChanging;
  // A start that was requested but has not begun. It affects the status note, the text of remove
  // and the state of startNow below.
  const bool startPending = job.status == RivuJobStatus::queued && !job.startedAtIso8601 &&
                            job.startRequestedAtIso8601.has_value();
  const TicketControlAdornment change = changeIndicatorWhen(input.providerChanging);

  // The order of the pushes is the order on the card, and without an edit control the first one
  // pushed becomes the delete button's companion.
  std::vector<TicketCardControl> controls;
  if (offers.openPullRequest) {
    controls.push_back(cardControl(TicketCardControlKind::openPullRequest,
                                   StringValue::string("Open pull request"), false, enabled));
  }
  if (offers.merge) {
    controls.push_back(cardControl(TicketCardControlKind::merge,
                                   StringValue::string("Merge reviewed changes"), true, enabled,
                                   change));
  }
  if (offers.remove) {
    // When startNow is offered too, it carries the change indicator and remove goes without, so
    // the two do not both show it.
    controls.push_back(cardControl(
        TicketCardControlKind::remove,
        startPending ? localized(TicketStartString::cancel) : localized(AppString::removeFromQueue),
        false, enabled, offers.startNow ? TicketControlAdornment::none : change));
  }
  if (offers.resume) {
    controls.push_back(cardControl(TicketCardControlKind::resume,
                                   localized(AppString::resumeWork), true, enabled, change));
  }
  if (offers.pause) {
    controls.push_back(cardControl(TicketCardControlKind::pause, localized(AppString::pauseWork),
                                   false, enabled, change));
  }
  if (offers.startNow) {
    TicketControlAdornment adornment = change;
    // A provider change keeps its own indicator; otherwise the ring shows while the card is busy
    // or its start is pending. A pending start also disables the control when nothing is busy, so
    // the start cannot be requested twice.
    if (!input.providerChanging && (input.busy || startPending)) {
      adornment = TicketControlAdornment::progressRing;
    }
    controls.push_back(cardControl(TicketCardControlKind::startNow,
                                   localized(AppString::startNow), true,
                                   enabled && !startPending, adornment));
  }
  std::optional<TicketCardControl> edit;
  if (offers.edit) edit = editControl(enabled);

  // Deletion needs a ticket, that ticket's permission, a job that does not prevent it and the
  // caller's offer. The ticket test must come first because the next one dereferences it.
  const bool deleteOffered = input.ticket && input.ticket->canDelete() &&
                             !job.preventsTicketDeletion() && offers.deleteTrio;

  TicketCardModel card;
  card.actions =
      withDelete(std::move(edit), std::move(controls), deleteOffered, input.deleteOpen, enabled);
  // Without a ticket, the job's ticket id stands in as the title, while description and label stay
  // empty and the counts zero.
  card.title = input.ticket ? input.ticket->title : job.ticketId;
  card.description = input.ticket ? input.ticket->description : std::string();
  card.subjectiveDecisionCount = input.ticket ? input.ticket->subjectiveDecisionCount : 0;
  if (input.ticket) card.label = input.label;
  card.priority = input.ticket ? input.ticket->priority : 0;
  card.ticket = input.ticket;
  card.statusText = jobStatusText(job.status);
  card.statusNote = jobStatusNote(job, input.providerChanging, startPending);
  card.statusDetail = jobStatusDetail(job, input.ticket, input.providerChanging);
  // A ticket number below 1 keeps the card from being opened, even when `tap` is offered.
  card.tappable = offers.tap && input.ticket && input.ticket->number >= 1;
  const bool active = job.isActivelyWorking();
  // Running work gets a usage footer even before any usage is known; other work needs a summary or
  // a start time. Otherwise the footer stays absent, not empty.
  if (active || input.usageSummary || input.usageStartedAt) {
    card.footer = TicketCardFooter{.usage = TicketUsageFooterModel{
                                       .agentBackend = job.agentBackend,
                                       .summary = input.usageSummary,
                                       .isActive = active,
                                       .activeStartedAt = input.usageStartedAt}};
  }
  return card;
}

// Builds a card from a ticket alone, with queue and startNow present whatever its state. Edit is
// built too, so it takes the place beside the delete button and both others stay in the row.
TicketCardModel TicketCardRules::plannedCard(const TicketPlannedCardInput& input) {
  const RivuTicket& ticket = input.ticket;
  const bool enabled = !input.busy && !input.providerChanging;

  std::vector<TicketCardControl> controls;
  controls.push_back(cardControl(TicketCardControlKind::queue, localized(AppString::addToQueue),
                                 false, enabled, TicketControlAdornment::none,
                                 "trevix-code-queue-ticket-" + ticket.id));
  TicketControlAdornment startAdornment = changeIndicatorWhen(input.providerChanging);
  // The ring needs both flags: a card that is busy without `starting` leaves startNow plain.
  if (!input.providerChanging && input.busy && input.starting) {
    startAdornment = TicketControlAdornment::progressRing;
  }
  controls.push_back(cardControl(TicketCardControlKind::startNow, localized(AppString::startNow),
                                 true, enabled, startAdornment,
                                 "trevix-code-start-ticket-" + ticket.id));

  TicketCardModel card;
  card.actions =
      withDelete(editControl(enabled), std::move(controls), ticket.canDelete(), input.deleteOpen,
                 enabled);
  card.title = ticket.title;
  card.description = ticket.description;
  card.subjectiveDecisionCount = ticket.subjectiveDecisionCount;
  card.priority = ticket.priority;
  card.label = input.label;
  card.ticket = ticket;
  card.statusText = ticketStatusText(ticket.status);
  if (input.providerChanging) card.statusNote = localized(TicketProviderChangeString::changing);
  card.tappable = input.tap && ticket.number >= 1;
  // The card has one line for both messages, and a failed start wins over a block reason. The
  // block reason is not marked as an error and gets no key.
  if (input.startFailure) {
    card.footer = TicketCardFooter{
        .line = localized(TicketStartString::startFailed,
                          {{"error", ActionableErrorText::readable(input.startFailure)}}),
        .lineIsError = true,
        .lineKey = "trevix-code-start-ticket-error-" + ticket.id};
  } else if (!isBlankText(ticket.startBlockReason)) {
    card.footer =
        TicketCardFooter{.line = ActionableErrorText::startReason(*ticket.startBlockReason)};
  }
  return card;
}

// Takes its input by value, so the clearing stays local. The controls then depend on `busy` alone
// and an earlier start failure is hidden, but a start block reason still shows.
TicketCardModel TicketCardRules::cancelledCard(TicketPlannedCardInput input) {
  input.providerChanging = false;
  input.startFailure = nullptr;
  return plannedCard(input);
}

// Sets at most one notice beside the usage: a failed start first, then the recorded failure, then
// the block reason. `isError` settles the second step, so `failureCode` may be absent.
TicketCardFooter TicketCardRules::outcomeFooter(const std::optional<std::string>& startBlockReason,
                                                TicketUsageFooterModel usage, bool isError,
                                                const std::optional<std::string>& failureCode,
                                                const std::exception_ptr& startFailure) {
  TicketCardFooter footer{.usage = std::move(usage)};
  const bool blocked = startBlockReason && !startBlockReason->empty();
  if (startFailure) {
    footer.failureNotice = ActionableErrorText::readable(startFailure);
  } else if (isError) {
    footer.failureNotice = ActionableErrorText::ticketFailure(failureCode);
  } else if (blocked) {
    footer.failureNotice = ActionableErrorText::startReason(*startBlockReason);
  }
  return footer;
}

// Builds a terminal row without edit, queue or delete; the one control it can have is the
// screenshots marker. Texts come from the ticket if there is one, else from the record's title and
// summary.
TicketCardModel TicketCardRules::terminalCard(const RivuReviewItem& record,
                                              const std::optional<RivuTicket>& ticket,
                                              const std::string& label, bool isError, bool tap,
                                              bool screenshots,
                                              const std::optional<RivuUsageSummary>& usageSummary) {
  TicketCardModel card;
  card.key = "trevix-code-terminal-ticket-" + record.id;
  card.title = ticket ? ticket->title : record.title;
  card.description = ticket ? ticket->description : record.summary;
  card.subjectiveDecisionCount = ticket ? ticket->subjectiveDecisionCount : 0;
  // Both a ticket and an error are needed: a completed ticket of priority 3 gets 0 here, for which
  // `priorityText` gives no text.
  card.priority = ticket && isError ? ticket->priority : 0;
  card.statusText = isError ? localized(AppString::errors) : localized(AppString::statusComplete);
  // A chip makes `headerStatus` return nothing, so it replaces the status text in the header. It
  // needs the ticket's status, so a completed record without a ticket keeps the plain text.
  if (ticket && !isError) card.chip = TicketStatusChipModel::of(record.id, ticket->status);
  card.tappable = tap;
  card.label = label;
  card.ticket = ticket;
  // The caller's summary wins; the one stored with the record fills in when none was given.
  std::optional<RivuUsageSummary> summary = usageSummary;
  if (!summary && record.usageSummary) summary = *record.usageSummary;
  card.footer = outcomeFooter(
      std::nullopt, TicketUsageFooterModel{.agentBackend = record.agentBackend, .summary = summary},
      isError, record.failureCode, nullptr);
  if (isError && screenshots) {
    card.actions.controls.push_back(cardControl(
        TicketCardControlKind::screenshots, localized(AppString::screenshotsAvailable), false, true,
        TicketControlAdornment::none, "trevix-code-terminal-screenshots-" + record.id));
  }
  return card;
}

TicketCardModel TicketCardRules::terminalEntry(const TicketTerminalEntryInput& input) {
  const RivuReviewItem& record = input.record;
  // Without a ticket there is nothing to edit or queue: the row takes the record's own texts, uses
  // the ticket id as its label and cannot be tapped.
  if (!input.ticket) {
    return terminalCard(record, std::nullopt, record.ticketId, input.isError, false,
                        !record.screenshots.empty(), input.usageSummary);
  }
  const RivuTicket& ticket = *input.ticket;
  const bool enabled = !input.busy;

  TicketCardActions actions;
  if (input.isError && !record.screenshots.empty()) {
    actions.controls.push_back(cardControl(
        TicketCardControlKind::screenshots, localized(AppString::screenshotsAvailable), false,
        enabled, TicketControlAdornment::none, "trevix-code-terminal-screenshots-" + record.id));
  }
  TicketCardControl edit = editControl(enabled, "trevix-code-terminal-edit-" + ticket.id);
  std::vector<TicketCardControl> trailing;
  // Failed work can be queued or started again from its row; a completed row offers edit and, if
  // allowed, delete.
  if (input.isError) {
    trailing.push_back(cardControl(TicketCardControlKind::queue, localized(AppString::addToQueue),
                                   false, enabled, TicketControlAdornment::none,
                                   "trevix-code-terminal-queue-" + ticket.id));
    trailing.push_back(cardControl(TicketCardControlKind::startNow,
                                   localized(AppString::startNow), true, enabled,
                                   TicketControlAdornment::none,
                                   "trevix-code-terminal-start-" + ticket.id));
  }
  if (input.deleteOffered) {
    // The screenshots marker stands before the delete action, so it is laid out as a leading
    // control: the delete action keeps its fixed place after it.
    TicketCardActions withAction =
        withDelete(std::move(edit), std::move(trailing), true, input.deleteOpen, enabled);
    // `withDelete` has taken edit as the companion, so what is left to append is queue and
    // startNow on an error row and nothing on a completed one.
    actions.deleteAction = std::move(withAction.deleteAction);
    for (auto& control : withAction.controls) actions.controls.push_back(std::move(control));
  } else {
    // With no companion place to fill, edit joins the row itself, ahead of queue and startNow.
    actions.controls.push_back(std::move(edit));
    for (auto& control : trailing) actions.controls.push_back(std::move(control));
  }

  TicketCardModel card;
  card.key = "trevix-code-terminal-ticket-" + record.id;
  card.title = ticket.title;
  card.description = ticket.description;
  card.subjectiveDecisionCount = ticket.subjectiveDecisionCount;
  card.label = input.label;
  card.priority = input.isError ? ticket.priority : 0;
  card.statusText =
      input.isError ? localized(AppString::errors) : localized(AppString::statusComplete);
  if (!input.isError) card.chip = TicketStatusChipModel::of(record.id, ticket.status);
  card.tappable = true;
  card.ticket = ticket;
  card.actions = std::move(actions);
  // A completed row passes neither block reason nor start failure, so its footer carries usage and
  // no notice.
  card.footer = outcomeFooter(
      input.isError ? ticket.startBlockReason : std::nullopt,
      TicketUsageFooterModel{.agentBackend = record.agentBackend, .summary = input.usageSummary},
      input.isError, record.failureCode, input.isError ? input.startFailure : nullptr);
  return card;
}

// Registers a press and tells the caller whether to go on with the start. A press while busy, or
// while an earlier start is still open, returns false and changes nothing.
bool TicketPlannedCardState::pressStart(bool busy) {
  if (busy || m_starting) return false;
  m_starting = true;
  // `update` can leave this mark set from the previous start. Without the reset, the first idle
  // `update` after the press would end the new start at once.
  m_sawBusy = false;
  return true;
}

// Follows an open start to its end and does nothing when none is open. After a press, the calls
// idle, busy, idle run like this: the first changes nothing, the second sets `m_sawBusy`, the
// third clears `m_starting`.
void TicketPlannedCardState::update(bool busy, bool hasStartFailure) {
  if (!m_starting) return;
  // The press comes before the action marks the ticket busy: only the end of that mark ends
  // the start.
  if (hasStartFailure || (m_sawBusy && !busy)) {
    // A reported failure ends the start even if the busy mark was not seen, so a start that fails
    // early does not leave the card waiting.
    m_starting = false;
    return;
  }
  m_sawBusy = m_sawBusy || busy;
}

}  // namespace trevix
