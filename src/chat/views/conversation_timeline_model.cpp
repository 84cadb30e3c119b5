/*
 * Presents a conversation to QML as a flat list, newest row at index 0. setTimeline() takes a full
 * reading: another conversation resets the list, while an update of the same one goes through
 * keepReveals() and then mergeRows(), which turn it into row changes. data() derives each role
 * from the stored row through rowData(), with texts resolved at that moment. Requests from the
 * view find their row by identity and go out through m_actions, whose callbacks are checked before
 * use, so an absent one turns its feature off. Viewport reports steer older-history loading and
 * whether new rows reveal their text.
 */
#include "chat/views/conversation_timeline_model.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "chat/messages/message_attachment_tile.h"
#include "chat/messages/message_body_text.h"
#include "chat/proposals/proposal_draft_provider_impl.h"
#include "chat/timeline/conversation_entry_rules.h"
#include "chat/views/proposal_editor_view.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/ticket_request_evidence_text.h"
#include "shell/texts/user_texts.h"
#include "shell/views/ticket_request_evidence_images.h"

#include <QtCore/QPointer>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace trevix {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The user's messages are plain text, except a ticket's brief.
bool rendersMarkdown(const RivuMessage& message) {
  return message.author != RivuMessageAuthor::user || message.agentOutputKind == "ticketBrief";
}

QString kindName(ConversationEntryViewKind kind) {
  switch (kind) {
    case ConversationEntryViewKind::nothing:
      return QStringLiteral("nothing");
    case ConversationEntryViewKind::iteration:
      return QStringLiteral("iteration");
    case ConversationEntryViewKind::paging:
      return QStringLiteral("paging");
    case ConversationEntryViewKind::thinking:
      return QStringLiteral("thinking");
    case ConversationEntryViewKind::message:
      return QStringLiteral("message");
    case ConversationEntryViewKind::proposal:
      return QStringLiteral("proposal");
    case ConversationEntryViewKind::activity:
      return QStringLiteral("activity");
  }
  return QStringLiteral("nothing");
}

}  // namespace

ConversationTimelineModel::ConversationTimelineModel(Clock& clock,
                                                     std::shared_ptr<const StringResolver> resolver,
                                                     DebugLog* log, Actions actions,
                                                     QObject* parent)
    : QAbstractListModel(parent),
      m_clock(clock),
      m_resolver(std::move(resolver)),
      m_log(log),
      m_actions(std::move(actions)) {}

ConversationTimelineModel::~ConversationTimelineModel() {
  *m_alive = false;
}

void ConversationTimelineModel::setTimeline(const std::string& conversationId,
                                            ConversationData data, bool isLoadingOlderMessages,
                                            bool hasMoreMessages) {
  const Instant now = m_clock.now();
  m_ticket = std::move(data.ticket);
  // m_hasConversation makes the first call fresh even when its id equals the initial
  // m_conversationId. m_reveal is therefore set before the branch for updates dereferences it.
  const bool fresh = !m_hasConversation || conversationId != m_conversationId;
  if (fresh) {
    // The reveal tracker reads the timeline here because the rows are moved out of it further
    // down.
    m_reveal.emplace(now, data.timeline);
  } else {
    // Both the previous and the new loading flag count: the update that delivers older rows may
    // already say that loading has ended. With true before and false now, the rows are still
    // observed as part of a load, which is why the member is overwritten only after this call.
    m_reveal->observe(data.timeline, m_isLoadingOlderMessages || isLoadingOlderMessages, now);
  }
  // The rows are moved, newest first: an update of a long conversation copies none of them.
  std::vector<Item> next;
  next.reserve(data.timeline.size());
  for (auto it = data.timeline.rbegin(); it != data.timeline.rend(); ++it) {
    next.push_back({std::move(*it)});
  }
  data.timeline.clear();

  if (fresh) {
    // Another conversation: a fresh timeline.
    beginResetModel();
    m_hasConversation = true;
    m_conversationId = conversationId;
    // keepReveals() is not run on this path, so the rows of a newly opened conversation keep the
    // textReveal they arrived with.
    m_items = std::move(next);
    m_olderTrigger = ConversationOlderHistoryTrigger();
    m_isLoadingOlderMessages = isLoadingOlderMessages;
    m_hasMoreMessages = hasMoreMessages;
    endResetModel();
    Q_EMIT timelineChanged();
    return;
  }

  m_isLoadingOlderMessages = isLoadingOlderMessages;
  m_hasMoreMessages = hasMoreMessages;
  // Must come before the merge: it looks up the old rows in m_items, which mergeRows() overwrites.
  keepReveals(next, now);
  mergeRows(std::move(next));
}

void ConversationTimelineModel::keepReveals(std::vector<Item>& next, Instant now) {
  // A row keeps the reveal it was given when it was first shown.
  std::unordered_map<std::string_view, bool> revealed;
  // The keys are views into the ids held by m_items, valid because nothing here changes that list.
  revealed.reserve(m_items.size());
  for (const Item& item : m_items) revealed.emplace(item.row.id, item.row.textReveal);
  for (Item& item : next) {
    if (const auto it = revealed.find(item.row.id); it != revealed.end()) {
      item.row.textReveal = it->second;
    } else if (m_reveal->take(item.row, now) && m_followsLatest) {
      // take() is asked before m_followsLatest, so it hears of each new row even while the reader
      // is away from the latest. A row that arrives then keeps its own textReveal, and later
      // updates find it among the known rows and carry that value on; scrolling back does not
      // start its reveal afterwards.
      item.row.textReveal = true;
    }
  }
}

void ConversationTimelineModel::mergeRows(std::vector<Item> next) {
  // Remove the rows that went, then insert the new ones where they belong; rows that stay keep
  // their delegates. A reordering that this cannot express resets the list.
  {
    // The views point into the ids of `next`; the set lives in its own block so that it is gone
    // before the rows are moved out below.
    std::unordered_set<std::string_view> nextIds;
    nextIds.reserve(next.size());
    for (const Item& item : next) nextIds.insert(item.row.id);
    // Backwards, so that removing a row does not shift the indices still to be visited.
    for (int i = static_cast<int>(m_items.size()) - 1; i >= 0; --i) {
      if (nextIds.contains(m_items[static_cast<std::size_t>(i)].row.id)) continue;
      beginRemoveRows({}, i, i);
      m_items.erase(m_items.begin() + i);
      endRemoveRows();
    }
  }
  // Before step j the first j rows of m_items already match `next`. With m_items C, B, A and
  // `next` D, C, A, the loop above removes B; D is then inserted at 0, and C and A match at 1 and
  // 2 and are replaced in place.
  for (std::size_t j = 0; j < next.size(); ++j) {
    if (j < m_items.size() && m_items[j].row.id == next[j].row.id) {
      m_items[j] = std::move(next[j]);
      continue;
    }
    // A row that still exists further down has changed its order. With m_items C, B, A and `next`
    // B, C, A, the row B differs from C at 0 but is found at 1, so inserting it would list it
    // twice; the reset is taken instead.
    const bool laterPresent =
        std::any_of(m_items.begin() + static_cast<std::ptrdiff_t>(std::min(j, m_items.size())),
                    m_items.end(), [&](const Item& item) { return item.row.id == next[j].row.id; });
    if (laterPresent) {
      // The rows before `j` are already in place; the rest follow them in one reset.
      beginResetModel();
      // The rows of `next` before j have been moved from, so only the rest may be taken over.
      const auto kept = static_cast<std::ptrdiff_t>(j);
      m_items.erase(m_items.begin() + kept, m_items.end());
      m_items.insert(m_items.end(), std::make_move_iterator(next.begin() + kept),
                     std::make_move_iterator(next.end()));
      endResetModel();
      Q_EMIT timelineChanged();
      return;
    }
    beginInsertRows({}, static_cast<int>(j), static_cast<int>(j));
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(j), std::move(next[j]));
    endInsertRows();
  }
  if (!m_items.empty()) {
    // Announces the rows replaced in place above. The whole range without a role list makes views
    // read every role again, including values fetched through m_actions, such as the proposal
    // card, which can change while the row itself stays the same.
    Q_EMIT dataChanged(index(0), index(static_cast<int>(m_items.size()) - 1));
  }
  Q_EMIT timelineChanged();
}

std::vector<ConversationTimelineEntry> ConversationTimelineModel::displayRows() const {
  std::vector<ConversationTimelineEntry> rows;
  rows.reserve(m_items.size());
  // Turns the stored order round again: rows kept as C, B, A are returned as A, B, C, the order
  // setTimeline() received.
  for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) rows.push_back(it->row);
  return rows;
}

int ConversationTimelineModel::rowCount(const QModelIndex& parent) const {
  // A flat list has no children, so a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QHash<int, QByteArray> ConversationTimelineModel::roleNames() const {
  return {{IdentityRole, "identity"},
          {KindRole, "kind"},
          {IsUserRole, "isUser"},
          {BoxedRole, "boxed"},
          {BodyRole, "body"},
          {MarkdownRole, "markdown"},
          {DeliveryStatusRole, "deliveryStatus"},
          {ReceiptKeyRole, "receiptKey"},
          {RetryRole, "canRetry"},
          {AttachmentsRole, "attachments"},
          {TextRevealRole, "textReveal"},
          {ParagraphsRole, "paragraphs"},
          {ActivityRole, "activity"},
          {PagingRole, "paging"},
          {ProposalRole, "proposal"},
          {IterationRole, "iteration"},
          {BackendUnavailableRole, "backendUnavailable"}};
}

QVariant ConversationTimelineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  return rowData(m_items[static_cast<std::size_t>(index.row())].row, role);
}

QVariantList ConversationTimelineModel::attachmentsOf(const RivuMessage& message) const {
  QVariantList list;
  for (const RivuAttachment& attachment : message.attachments) {
    QVariantMap map;
    map[QStringLiteral("kind")] = qs(std::string(enumName(attachment.kind)));
    map[QStringLiteral("name")] = qs(attachment.name);
    // An unknown size is given as 0.
    map[QStringLiteral("width")] = attachment.width ? QVariant(qint64(*attachment.width)) : 0;
    map[QStringLiteral("height")] = attachment.height ? QVariant(qint64(*attachment.height)) : 0;
    map[QStringLiteral("identity")] = qs(MessageAttachmentTile::identity(attachment));
    map[QStringLiteral("address")] =
        qs(attachment.resolvedTransferLocator().value_or(attachment.url));
    QString source;
    // Only an image gets a source. With an imageUrl action the resolved image goes through it;
    // without one, only an embedded image can be shown, by its own address. In the other cases the
    // source stays empty.
    if (attachment.kind == RivuAttachmentKind::image) {
      if (const auto resolved = AttachmentImageProvider::resolve(attachment)) {
        if (m_actions.imageUrl) {
          source = m_actions.imageUrl(*resolved);
        } else if (resolved->kind == AttachmentImageSource::Kind::embedded) {
          source = qs(resolved->address);
        }
      }
    }
    map[QStringLiteral("source")] = source;
    list.push_back(map);
  }
  return list;
}

QVariantMap ConversationTimelineModel::transcriptMessageOf(const RivuMessage& message) const {
  // The keys are the names of the matching roles in roleNames(), and the values are derived as
  // rowData() derives them, so a change to one of these roles belongs in both places.
  return {{QStringLiteral("identity"), qs(message.id)},
          {QStringLiteral("isUser"), message.author == RivuMessageAuthor::user},
          {QStringLiteral("boxed"), message.author == RivuMessageAuthor::system},
          {QStringLiteral("body"), qs(MessageBodyText::resolve(message, *m_resolver))},
          {QStringLiteral("markdown"), rendersMarkdown(message)},
          {QStringLiteral("backendUnavailable"),
           ConversationEntryView::showsBackendUnavailable(message)}};
}

QVariant ConversationTimelineModel::rowData(const ConversationTimelineEntry& row, int role) const {
  const ConversationEntryViewKind kind = ConversationEntryView::choose(row);
  // Null for a row without a message; the message roles then give false or an empty value of their
  // usual type, so a binding gets no undefined value from them.
  const RivuMessage* message = row.message ? &*row.message : nullptr;
  switch (role) {
    case IdentityRole:
      return qs(row.id);
    case KindRole:
      return kindName(kind);
    case IsUserRole:
      return message && message->author == RivuMessageAuthor::user;
    case BoxedRole:
      return message && message->author == RivuMessageAuthor::system;
    case BodyRole:
      return message ? qs(MessageBodyText::resolve(*message, *m_resolver)) : QString();
    case MarkdownRole:
      return message && rendersMarkdown(*message);
    case DeliveryStatusRole:
      return message ? qs(MessageDeliveryReceipt::status(message->deliveryState)) : QString();
    case ReceiptKeyRole:
      return message ? qs(MessageDeliveryReceipt::key(message->id, message->deliveryState))
                     : QString();
    case RetryRole:
      return message && ConversationEntryView::offersRetry(*message);
    case BackendUnavailableRole:
      return message && ConversationEntryView::showsBackendUnavailable(*message);
    case AttachmentsRole:
      return message ? attachmentsOf(*message) : QVariantList();
    case TextRevealRole:
      return row.textReveal;
    case ParagraphsRole:
      return kind == ConversationEntryViewKind::thinking && message ? paragraphsOf(*message)
                                                                    : QStringList();
    case ActivityRole:
      return kind == ConversationEntryViewKind::activity ? activityOf(row) : QVariantMap();
    case IterationRole:
      return iterationOf(row, kind);
    case PagingRole:
      return pagingOf(row);
    case ProposalRole:
      return proposalOf(row);
    default:
      return {};
  }
}

QStringList ConversationTimelineModel::paragraphsOf(const RivuMessage& message) {
  QStringList paragraphs;
  for (const std::string& paragraph : CompletedThinkingStep::paragraphs(message.body)) {
    paragraphs.push_back(qs(paragraph));
  }
  return paragraphs;
}

QVariantMap ConversationTimelineModel::activityOf(const ConversationTimelineEntry& row) const {
  using P = ConversationActivityPresentation;
  std::optional<P::TicketState> ticket;
  TicketProviderChange change;
  if (m_ticket) {
    // `change` is kept beyond the ticket state because the failure text below needs the error
    // itself, while the reading needs to know only that there is one.
    if (m_actions.ticketProviderChange) change = m_actions.ticketProviderChange(m_ticket->id);
    ticket = P::TicketState{.changingProvider = change.changing,
                            .providerChangeFailed = change.error != nullptr};
  }
  const auto read = P::read(row, ticket);
  const std::string label = read.label.resolve(*m_resolver);
  const auto indicator = AgentActivityIndicatorText::of(label, *m_resolver);
  QVariantMap map;
  switch (read.kind) {
    // A provider change looks like a running agent here, but it does not count as active for the
    // usage footer further down, which tests for Kind::running alone.
    case P::Kind::running:
    case P::Kind::providerChanging:
      map[QStringLiteral("state")] = QStringLiteral("running");
      break;
    case P::Kind::settled:
      map[QStringLiteral("state")] = QStringLiteral("settled");
      break;
    case P::Kind::providerFailure:
      map[QStringLiteral("state")] = QStringLiteral("providerFailure");
      map[QStringLiteral("failure")] =
          qs(localized(TicketProviderChangeString::failed,
                       {{"error", ActionableErrorText::readable(change.error)}})
                 .resolve(*m_resolver));
      map[QStringLiteral("retry")] =
          qs(localized(TicketProviderChangeString::retry).resolve(*m_resolver));
      break;
    case P::Kind::nothing:
      map[QStringLiteral("state")] = QStringLiteral("nothing");
      break;
  }
  map[QStringLiteral("label")] = qs(label);
  map[QStringLiteral("showsLabel")] = indicator.showsLabel;
  map[QStringLiteral("completed")] = indicator.completed;
  map[QStringLiteral("error")] = read.error;
  map[QStringLiteral("subtitle")] =
      read.subtitle ? qs(read.subtitle->resolve(*m_resolver)) : QString();
  // A ticket's run (or any with usage) shows its usage under the status.
  if (read.inTicketHistory && m_actions.ticketHistory.usageFooter) {
    map[QStringLiteral("usageFooter")] =
        m_actions.ticketHistory.usageFooter({.agentBackend = read.agentBackend,
                                             .summary = read.usage,
                                             .isActive = read.kind == P::Kind::running,
                                             .activeStartedAt = read.activeStartedAt});
  }
  return map;
}

QVariantMap ConversationTimelineModel::iterationOf(const ConversationTimelineEntry& row,
                                                   ConversationEntryViewKind kind) const {
  QVariantList transcript;
  if (kind == ConversationEntryViewKind::iteration) {
    // Relies on choose() giving the iteration kind only to rows that carry an iteration.
    for (const RivuMessage& said : row.iteration->messages) {
      transcript.push_back(transcriptMessageOf(said));
    }
  }
  return {{QStringLiteral("transcript"), transcript}};
}

QVariantMap ConversationTimelineModel::pagingOf(const ConversationTimelineEntry& row) const {
  // These flags come from the row, not from the model's members of the same meaning, which serve
  // the scroll trigger.
  return {{QStringLiteral("loading"), row.isLoadingOlderMessages},
          {QStringLiteral("hasMore"), row.hasMoreMessages},
          {QStringLiteral("beginning"), qs(localized(ChatString::beginning).resolve(*m_resolver))}};
}

void ConversationTimelineModel::reportScroll(double distanceFromLatest, double distanceToOldest,
                                             bool userTowardOlder) {
  // Zero or less includes overscroll past the latest row. This repeats with each report made
  // there, so releaseOlder must bear being called when nothing is left to release.
  if (distanceFromLatest <= 0 && m_actions.releaseOlder) m_actions.releaseOlder();
  if (m_olderTrigger.evaluate(distanceToOldest, userTowardOlder, m_isLoadingOlderMessages,
                              m_hasMoreMessages)) {
    launch(requestOlderHistory(), "page older conversation history");
  }
}

void ConversationTimelineModel::setViewportState(bool followsLatest, bool awayFromLatest) {
  // No signal goes with this flag; keepReveals() reads it at the next update.
  m_followsLatest = followsLatest;
  if (awayFromLatest == m_awayFromLatest) return;
  m_awayFromLatest = awayFromLatest;
  Q_EMIT awayFromLatestChanged();
}

QCoro::Task<void> ConversationTimelineModel::requestOlderHistory() {
  ++m_olderHistoryRequests;
  Q_EMIT scrollStateChanged();
  // The action and the log are copied into locals because the model may be destroyed during the
  // wait, and nothing after it touches a member. The copy also keeps the callback's captures alive
  // while its task runs.
  const auto load = m_actions.loadOlder;
  if (!load) co_return;
  DebugLog* log = m_log;
  try {
    co_await load();
  } catch (...) {
    // Only logged: the trigger stays set until the reader moves away and back.
    if (log) log->failure("Trevix Rivu conversation pagination failed", std::current_exception());
  }
}

void ConversationTimelineModel::latestPressed() {
  // Released at once instead of waiting for the scroll to arrive, when reportScroll() does it
  // again.
  if (m_actions.releaseOlder) m_actions.releaseOlder();
  Q_EMIT scrollToLatestRequested();
}

void ConversationTimelineModel::retry(const QString& identity) {
  for (const Item& item : m_items) {
    if (qs(item.row.id) != identity || !item.row.message) continue;
    // The offer is tested again because the message may have changed since the button was drawn.
    // The return below follows the call at once: the action may lead to setTimeline(), which
    // changes the list being walked.
    if (m_actions.retry && ConversationEntryView::offersRetry(*item.row.message)) {
      m_actions.retry(*item.row.message);
    }
    return;
  }
}

void ConversationTimelineModel::proposalAction(const QString& identity, const QString& action,
                                               const QString& value) {
  for (const Item& item : m_items) {
    if (qs(item.row.id) != identity || !item.row.proposal) continue;
    // Editing is the one action handled here, since it needs a view of its own; the others are
    // passed on by name.
    if (action == QStringLiteral("edit")) {
      if (!m_actions.proposalCard || !m_actions.saveProposal) return;
      const std::optional<PlanProposalCardModel> card = m_actions.proposalCard(item.row);
      // A proposal may have been settled since its card was drawn; without actions the editor does
      // not open.
      if (!card || !card->showsActions) return;
      auto* editor = new ProposalEditorView(
          ProposalDraftProviderImpl::create(card->proposal, m_actions.saveProposal, m_clock),
          m_resolver, this);
      Q_EMIT proposalEditorRequested(editor);
    } else if (m_actions.proposalAction) {
      m_actions.proposalAction(item.row, action.toStdString(), value.toStdString());
    }
    return;
  }
}

QVariant ConversationTimelineModel::proposalOf(const ConversationTimelineEntry& row) const {
  // The card is built anew at each read, so it follows the action state without a copy kept here.
  // A row without a card gives an invalid QVariant, not an empty map, which lets QML tell the two
  // apart.
  if (!row.proposal || !m_actions.proposalCard) return QVariant();
  const std::optional<PlanProposalCardModel> found = m_actions.proposalCard(row);
  if (!found) return QVariant();
  const PlanProposalCardModel& card = *found;
  const auto text = [this](const std::optional<StringValue>& value) {
    return value ? qs(value->resolve(*m_resolver)) : QString();
  };
  const auto label = [this](PlanProposalString value) {
    return qs(localized(value).resolve(*m_resolver));
  };
  QVariantList images;
  for (const RivuAttachment& image : card.requestImages) {
    images.push_back(TicketRequestEvidenceImages::mapOf(image));
  }
  // Several of the card's display flags are folded into the values: a hidden description, evidence
  // or work metadata arrives empty, so the delegate needs no separate flag for it.
  return QVariantMap{
      {QStringLiteral("key"), qs(card.key)},
      {QStringLiteral("canonicalActionId"), qs(card.canonicalActionId)},
      {QStringLiteral("title"), text(card.title)},
      {QStringLiteral("accepted"), card.accepted},
      {QStringLiteral("statusLine"), text(card.statusLine)},
      {QStringLiteral("ticketLabel"), qs(card.ticketLabel)},
      {QStringLiteral("description"), card.showsDescription ? qs(card.description) : QString()},
      {QStringLiteral("evidence"),
       card.showsEvidence
           ? qs(TicketRequestEvidenceText::excerpt(card.requestExcerpt, card.requestExcerptAuthor))
           : QString()},
      {QStringLiteral("requestImages"), card.showsEvidence ? images : QVariantList()},
      {QStringLiteral("inspectImage"),
       qs(localized(ChatImageLightboxString::inspectImage).resolve(*m_resolver))},
      {QStringLiteral("workMetadata"), card.showsWorkMetadata ? qs(card.workMetadata) : QString()},
      {QStringLiteral("workerProfile"), card.showsWorkerProfileField},
      {QStringLiteral("workerModel"), qs(card.workerModel)},
      {QStringLiteral("actions"), card.showsActions},
      {QStringLiteral("errorText"), text(card.errorText)},
      {QStringLiteral("canRetry"), card.canRetry},
      {QStringLiteral("semantics"), text(card.semantics)},
      {QStringLiteral("liveRegion"), card.liveRegion},
      {QStringLiteral("labels"),
       QVariantMap{{QStringLiteral("plan"), label(PlanProposalString::addToPlan)},
                   {QStringLiteral("start"), label(PlanProposalString::startNow)},
                   {QStringLiteral("queue"), label(PlanProposalString::addToQueue)},
                   {QStringLiteral("edit"), label(PlanProposalString::edit)},
                   {QStringLiteral("dismiss"), label(PlanProposalString::dismiss)},
                   {QStringLiteral("retry"), label(PlanProposalString::retry)}}}};
}

void ConversationTimelineModel::retryTicketProviderChange() {
  if (m_ticket && m_actions.retryTicketProviderChange) {
    m_actions.retryTicketProviderChange(m_ticket->id);
  }
}

QObject* ConversationTimelineModel::ticketHistoryFor(const QString& identity, QObject* owner) {
  // Null when the feature is absent, when no row has this identity, and when the row carries no
  // iteration.
  if (!m_actions.ticketHistory.isSet()) return nullptr;
  for (const Item& shown : m_items) {
    if (qs(shown.row.id) != identity) continue;
    if (!shown.row.iteration) return nullptr;
    const TicketConversationIteration& iteration = *shown.row.iteration;
    // The snapshot is made for `owner` and may outlast the model, so its preview callback checks
    // that the model still exists.
    const QPointer<ConversationTimelineModel> self(this);
    return m_actions.ticketHistory.makeSnapshot({.item = iteration.item,
                                                 .iterationNumber = iteration.number,
                                                 .collapsed = iteration.collapsed,
                                                 .transcript = iteration.messages,
                                                 .legacySessions = iteration.legacySessions,
                                                 .openPreview =
                                                     [self](const RivuReviewItem& item) {
                                                       if (self)
                                                         self->openTicketIterationPreview(item);
                                                     }},
                                                owner);
  }
  return nullptr;
}

void ConversationTimelineModel::openTicketIterationPreview(const RivuReviewItem& item) {
  const auto address = ConversationEntryActions::iterationPreviewAddress(item);
  if (address && m_actions.openLink) m_actions.openLink(*address);
}

void ConversationTimelineModel::openLink(const QString& link) {
  if (m_actions.openLink) m_actions.openLink(link.toStdString());
}

QString ConversationTimelineModel::latestLabel() const {
  return qs(localized(ChatString::scrollToLatest).resolve(*m_resolver));
}

}  // namespace trevix
