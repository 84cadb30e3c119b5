#pragma once

// The ticket board of the Work pane for QML: the layout of the bound project's board as plain
// maps (texts resolved, controls decided in C++) in one flat list of rows (each section's header,
// its cards and its paging boundary, one after another), so that the view makes delegates near its
// viewport only; and one invokable per control, carried out by the list and board providers. It
// keeps one list provider per bound project id: a new project disposes the old one with its
// confirmations, errors and in-flight marks.
//
// Lifetime: made by the scope that owns the board provider (or a test) and destroyed with it;
// it listens to the board and list providers until destroyed. Work it starts is launched and
// keeps the providers, never this object. Runs on the GUI thread.

#include "base/async/listenable.h"
#include "tickets/presentation/ticket_board_layout.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class StringResolver;
class TicketBoardProviderImpl;
class TicketBoardSectionView;
class TicketCardListModel;
class TicketListProviderImpl;

class TicketBoardView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasProject READ hasProject NOTIFY changed)
  Q_PROPERTY(QString projectId READ projectId NOTIFY changed)
  Q_PROPERTY(QVariantMap notice READ notice NOTIFY changed)
  Q_PROPERTY(QVariantMap syncNotice READ syncNotice NOTIFY changed)
  Q_PROPERTY(bool emptyState READ emptyState NOTIFY changed)
  Q_PROPERTY(bool gapAfterNotice READ gapAfterNotice NOTIFY changed)
  // The six sections of the board in display order (TicketBoardSectionView), for the board's life.
  Q_PROPERTY(QVariantList sections READ sections CONSTANT)
  // The board's rows (a TicketCardListModel), updated in place.
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  // A status chip's background: its colour at this opacity.
  Q_PROPERTY(double chipBackgroundOpacity READ chipBackgroundOpacity CONSTANT)
  // The account's request evidence images (TicketRequestEvidenceImages), or null.
  Q_PROPERTY(QObject* evidenceImages READ evidenceImages CONSTANT)
  // The usage feature's footer of a card (a component with a `footer` property); empty without
  // it, and the cards then show no usage.
  Q_PROPERTY(QUrl usageFooterView READ usageFooterView CONSTANT)
  // What the views report: the Work pane shows, and the application is active.
  Q_PROPERTY(bool paneShown READ paneShown WRITE setPaneShown NOTIFY activityChanged)
  Q_PROPERTY(bool applicationActive READ applicationActive WRITE setApplicationActive NOTIFY
                 activityChanged)

 public:
  TicketBoardView(std::shared_ptr<TicketBoardProviderImpl> board,
                  std::shared_ptr<const StringResolver> resolver, QObject* parent = nullptr);
  ~TicketBoardView() override;

  bool hasProject() const { return m_layout.hasProject; }
  QString projectId() const { return QString::fromStdString(m_layout.projectId); }
  QVariantMap notice() const;
  QVariantMap syncNotice() const;
  bool emptyState() const { return m_layout.emptyState; }
  bool gapAfterNotice() const { return m_layout.gapAfterNotice; }
  QVariantList sections() const;
  // The section view of `section`, presented or not.
  TicketBoardSectionView* sectionView(RivuTicketBoardSection section) const;
  QObject* rows() const;
  TicketCardListModel& rowModel() const { return *m_rowModel; }
  // The row of the first card of `section` (a section name); -1 when it shows none. Changes only
  // with the rows' structure.
  Q_INVOKABLE int firstRowOf(const QString& section) const;
  // How many of the section's first cards are reordered by dragging.
  Q_INVOKABLE int reorderCountOf(const QString& section) const;
  // The key of the section's reorderable list: a new one ends a drag in progress.
  Q_INVOKABLE QString reorderKeyOf(const QString& section) const;
  // The keys of the section's cards in order.
  std::vector<QString> cardKeys(RivuTicketBoardSection section) const;
  QVariantMap texts() const;
  static double chipBackgroundOpacity() { return TicketStatusChipModel::kBackgroundAlpha / 255.0; }
  QObject* evidenceImages() const { return m_evidenceImages; }
  void setEvidenceImages(QObject* images) { m_evidenceImages = images; }
  QUrl usageFooterView() const { return m_usageFooterView; }
  // Set before the board's view loads.
  void setUsageFooterView(QUrl view) { m_usageFooterView = std::move(view); }
  // A ticket's usage as the usage feature's footer reads it: {agentBackend, summary, isActive,
  // activeStartedAtMs}.
  static QVariantMap usageFooterMap(const TicketUsageFooterModel& usage);
  bool paneShown() const { return m_paneShown; }
  void setPaneShown(bool shown);
  bool applicationActive() const { return m_applicationActive; }
  void setApplicationActive(bool active);
  // The board's layout; its sections' rows have moved to the row makers.
  const TicketBoardLayout& layout() const { return m_layout; }
  std::shared_ptr<TicketListProviderImpl> listProvider() const { return m_list; }

  // ---- Cards, by row key ----
  Q_INVOKABLE void tap(const QString& rowKey);
  // `kind` is a control's kind as the card map names it ("edit", "startNow", ...).
  Q_INVOKABLE void act(const QString& rowKey, const QString& kind);
  Q_INVOKABLE void askDelete(const QString& rowKey);
  Q_INVOKABLE void confirmDelete(const QString& rowKey);
  Q_INVOKABLE void cancelDelete(const QString& rowKey);

  // ---- Sections ----
  // The trailing bulk control of "planned" or "completed".
  Q_INVOKABLE void requestBulk(const QString& section);
  Q_INVOKABLE void confirmBulk(const QString& section);
  Q_INVOKABLE void cancelBulk(const QString& section);
  Q_INVOKABLE void reorder(const QString& section, int from, int to);
  Q_INVOKABLE void retryEdits();

  // ---- Paging boundaries, by boundary key ----
  // A layout pass; true when a page request was scheduled for after the frame.
  Q_INVOKABLE bool boundaryPass(const QString& key, const QString& section,
                                double remainingCacheExtent, double scrolledPastStart);
  // After the frame: asks for the page when the rule still says so.
  Q_INVOKABLE void boundaryRun(const QString& key, const QString& section, bool mounted,
                               double remainingCacheExtent, double scrolledPastStart);
  Q_INVOKABLE bool pageFeedback(const QString& section) const;

 Q_SIGNALS:
  void changed();
  void activityChanged();

 private:
  // Follows the bound project: a new one gets its own list provider.
  void boardChanged();
  void scheduleRebuild();
  void rebuild();
  // Shows the layout's sections in the rows, moving its card rows into their makers.
  void updateRows();
  void resumeIfActive(bool wasActive);
  QVariantMap cardMap(const TicketBoardCardRow& row) const;
  QVariantMap controlMap(const TicketCardControl& control, const QString& rowKey) const;
  QVariantMap footerMap(const TicketCardFooter& footer) const;
  QVariantMap sectionHeader(const TicketBoardSectionLayout& section, bool gapBefore) const;
  const TicketBoardCardRow* rowOf(const QString& key) const;
  QString said(const StringValue& value) const;

  std::shared_ptr<TicketBoardProviderImpl> m_board;
  std::shared_ptr<const StringResolver> m_resolver;
  std::shared_ptr<TicketListProviderImpl> m_list;
  std::optional<std::string> m_listProjectId;
  Listenable::ListenerId m_boardListener = 0;
  Listenable::ListenerId m_listListener = 0;
  TicketBoardLayout m_layout;
  std::vector<TicketBoardSectionView*> m_sections;
  TicketCardListModel* m_rowModel;
  // Per section name: the row of its first card, its reorderable cards and all its cards.
  struct SectionRows {
    int first = -1;
    int reorderable = 0;
    int cards = 0;
    QString reorderKey;
  };
  std::map<QString, SectionRows> m_sectionRowSpans;
  // Shared with the makers of the cards not made yet.
  std::map<std::string, std::shared_ptr<const TicketBoardCardRow>> m_rows;
  // The rows of each presented section in order (without the fixed rows), for the bulk actions.
  std::map<RivuTicketBoardSection, std::vector<std::shared_ptr<const TicketBoardCardRow>>>
      m_sectionRows;
  std::map<std::string, TicketPlannedCardState> m_plannedStates;
  std::map<std::string, TicketPageBoundaryRule> m_boundaries;
  QObject* m_evidenceImages = nullptr;
  QUrl m_usageFooterView;
  bool m_rebuildPending = false;
  bool m_paneShown = false;
  bool m_applicationActive = true;
};

}  // namespace trevix
