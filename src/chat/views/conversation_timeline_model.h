#pragma once

// The conversation timeline for QML: the rows newest first (the list is reversed, so index 0 is
// drawn at the bottom), each with what its entry view shows, kept by row identity so that a row
// keeps its delegate when rows arrive above or below it. It also decides, from the scroll
// positions the view reports, when older history is asked for and let go again, whether the
// latest control shows, and which fresh replies reveal their text.
//
// Lifetime: owned by the view that shows it (QObject parent); the clock, the resolver and the
// actions' targets must outlive it. Runs on the GUI thread.

#include "chat/messages/attachment_image_provider.h"
#include "chat/proposals/plan_proposal_card_model.h"
#include "chat/timeline/conversation_text_reveal_tracker.h"
#include "chat/timeline/conversation_timeline_entry.h"
#include "shell/views/ticket_history_surface.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class StringResolver;
enum class ConversationEntryViewKind;

class ConversationTimelineModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool awayFromLatest READ awayFromLatest NOTIFY awayFromLatestChanged)
  Q_PROPERTY(int olderHistoryRequests READ olderHistoryRequests NOTIFY scrollStateChanged)
  Q_PROPERTY(QString latestLabel READ latestLabel CONSTANT)
  // The ticket history view that draws an iteration row; empty without one.
  Q_PROPERTY(QUrl ticketHistoryView READ ticketHistoryView CONSTANT)
  // The usage feature's footer of a ticket's run under an activity row; empty without one.
  Q_PROPERTY(QUrl usageFooterView READ usageFooterView CONSTANT)
  // The account's request evidence images (TicketRequestEvidenceImages) of proposal cards, or
  // null.
  Q_PROPERTY(QObject* evidenceImages READ evidenceImages CONSTANT)
  // The card that stands in for a reply no agent backend could take (a component with a `card`
  // property, and its object); empty and null without one, and the reply's text shows.
  Q_PROPERTY(QUrl backendUnavailableView READ backendUnavailableView CONSTANT)
  Q_PROPERTY(QObject* backendUnavailableCard READ backendUnavailableCard CONSTANT)

 public:
  enum Role {
    IdentityRole = Qt::UserRole + 1,
    KindRole,
    IsUserRole,
    BoxedRole,
    BodyRole,
    MarkdownRole,
    DeliveryStatusRole,
    ReceiptKeyRole,
    RetryRole,
    AttachmentsRole,
    TextRevealRole,
    ParagraphsRole,
    ActivityRole,
    PagingRole,
    ProposalRole,
    IterationRole,
    BackendUnavailableRole,
  };

  struct TicketProviderChange {
    bool changing = false;
    std::exception_ptr error{};
  };

  struct Actions {
    std::function<QCoro::Task<void>()> loadOlder{};
    std::function<void()> releaseOlder{};
    std::function<void(RivuMessage)> retry{};
    std::function<void(std::string)> openLink{};
    // The image URL QML loads for an attachment's source; without it only data URIs show.
    std::function<QString(const AttachmentImageSource&)> imageUrl{};
    // The shown ticket's agent-provider change: running, or failed with its error.
    std::function<TicketProviderChange(const std::string& ticketId)> ticketProviderChange{};
    std::function<void(std::string ticketId)> retryTicketProviderChange{};
    // A proposal row's card; none shows an empty row.
    std::function<std::optional<PlanProposalCardModel>(const ConversationTimelineEntry&)>
        proposalCard{};
    // "plan", "queue", "start", "dismiss", "retry" or "workerModel" (with the model as `value`).
    std::function<void(const ConversationTimelineEntry&, std::string action, std::string value)>
        proposalAction{};
    // The edit of a proposal's ticket fields, saved while the editor is open.
    std::function<QCoro::Task<void>(RivuPlanProposal proposal)> saveProposal{};
    // Draws a ticket's finished work iterations; without it their rows show nothing.
    TicketHistorySurface ticketHistory{};
  };

  ConversationTimelineModel(Clock& clock, std::shared_ptr<const StringResolver> resolver,
                            DebugLog* log, Actions actions, QObject* parent = nullptr);
  ~ConversationTimelineModel() override;

  // The rows in display order (oldest first) of the selected conversation; another conversation
  // starts a new timeline (reveal tracker and history trigger). The rows are taken, not copied.
  void setTimeline(const std::string& conversationId, ConversationData data,
                   bool isLoadingOlderMessages, bool hasMoreMessages);

  const std::string& conversationId() const { return m_conversationId; }
  // The rows in display order (oldest first), as the viewport lays them out.
  std::vector<ConversationTimelineEntry> displayRows() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The list's position: distance from the latest end (offset 0) and from the oldest end, and
  // whether the user is moving toward older rows.
  Q_INVOKABLE void reportScroll(double distanceFromLatest, double distanceToOldest,
                                bool userTowardOlder);
  // What the viewport coordinator decided: a fresh reply reveals only while the list follows the
  // latest row, and the latest control shows while the reader is away from it.
  void setViewportState(bool followsLatest, bool awayFromLatest);
  Q_INVOKABLE void latestPressed();
  Q_INVOKABLE void retry(const QString& identity);
  Q_INVOKABLE void openLink(const QString& link);
  Q_INVOKABLE void retryTicketProviderChange();
  // An action of a proposal card; "edit" opens the editor (proposalEditorRequested).
  Q_INVOKABLE void proposalAction(const QString& identity, const QString& action,
                                  const QString& value = {});
  // The history view's object for the iteration row `identity`, a child of `owner` (the row's
  // item); null for any other row or without a history view.
  Q_INVOKABLE QObject* ticketHistoryFor(const QString& identity, QObject* owner);
  // Opens the result of an iteration: its preview, design or deploy address, else its first
  // media address.
  void openTicketIterationPreview(const RivuReviewItem& item);

  bool awayFromLatest() const { return m_awayFromLatest; }
  bool followsLatest() const { return m_followsLatest; }
  int olderHistoryRequests() const { return m_olderHistoryRequests; }
  QString latestLabel() const;
  QUrl ticketHistoryView() const { return m_actions.ticketHistory.view; }
  QUrl usageFooterView() const { return m_actions.ticketHistory.usageFooterView; }
  QObject* evidenceImages() const { return m_evidenceImages; }
  QUrl backendUnavailableView() const { return m_backendUnavailableView; }
  QObject* backendUnavailableCard() const { return m_backendUnavailableCard; }
  // Each set once, before the view reads it.
  void setEvidenceImages(QObject* images) { m_evidenceImages = images; }
  void setBackendUnavailable(QUrl view, QObject* card) {
    m_backendUnavailableView = std::move(view);
    m_backendUnavailableCard = card;
  }

 Q_SIGNALS:
  void awayFromLatestChanged();
  void scrollStateChanged();
  // The rows or the conversation changed (after the model's own row signals).
  void timelineChanged();
  // The view animates back to the latest row.
  void scrollToLatestRequested();
  // A proposal editor (a ProposalEditorView, parented to the model) for the view to show.
  void proposalEditorRequested(QObject* editor);

 private:
  struct Item {
    ConversationTimelineEntry row;
  };
  // The rows of an update keep the reveal they were first shown with; new ones may reveal.
  void keepReveals(std::vector<Item>& next, Instant now);
  // Shows `next` (newest first): rows that went are removed and new ones inserted where they
  // belong, so that rows that stay keep their delegates; an order this cannot express resets.
  void mergeRows(std::vector<Item> next);
  QVariantList attachmentsOf(const RivuMessage& message) const;
  QVariant proposalOf(const ConversationTimelineEntry& row) const;
  QVariantMap transcriptMessageOf(const RivuMessage& message) const;
  QVariant rowData(const ConversationTimelineEntry& row, int role) const;
  static QStringList paragraphsOf(const RivuMessage& message);
  QVariantMap activityOf(const ConversationTimelineEntry& row) const;
  QVariantMap iterationOf(const ConversationTimelineEntry& row,
                          ConversationEntryViewKind kind) const;
  QVariantMap pagingOf(const ConversationTimelineEntry& row) const;
  QCoro::Task<void> requestOlderHistory();

  Clock& m_clock;
  std::shared_ptr<const StringResolver> m_resolver;
  DebugLog* m_log;
  Actions m_actions;
  std::string m_conversationId;
  std::optional<RivuTicket> m_ticket;
  bool m_hasConversation = false;
  std::vector<Item> m_items;  // newest first
  std::optional<ConversationTextRevealTracker> m_reveal;
  ConversationOlderHistoryTrigger m_olderTrigger;
  bool m_isLoadingOlderMessages = false;
  bool m_hasMoreMessages = true;
  bool m_awayFromLatest = false;
  bool m_followsLatest = true;
  int m_olderHistoryRequests = 0;
  QObject* m_evidenceImages = nullptr;
  QUrl m_backendUnavailableView;
  QObject* m_backendUnavailableCard = nullptr;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace trevix
