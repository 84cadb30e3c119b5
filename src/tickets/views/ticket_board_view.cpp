/*
 * Lays the ticket board out for QML and carries presses back to the providers. A change told by
 * either provider schedules one rebuild, which takes the list provider's view, has
 * TicketBoardLayoutRules build a layout and turns that into section objects and one flat run of
 * rows. Card presses arrive with a row key and are looked up among the rows of the last rebuild.
 * The list provider lasts as long as its project stays bound; the planned cards' states and the
 * paging boundaries are dropped with it.
 */
#include "tickets/views/ticket_board_view.h"

#include "shell/views/ticket_request_evidence_images.h"

#include "base/async/launch.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/value.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/chat_worker_profile_text.h"
#include "shell/texts/ticket_request_evidence_text.h"
#include "shell/texts/user_texts.h"
#include "shell/views/ticket_request_evidence_images.h"
#include "tickets/cards/ticket_board_surfaces.h"
#include "tickets/presentation/ticket_board_provider_impl.h"
#include "tickets/presentation/ticket_list_provider_impl.h"
#include "tickets/presentation/work_string_utils.h"
#include "tickets/views/ticket_board_section_view.h"
#include "tickets/views/ticket_card_list_model.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>
#include <utility>

namespace trevix {

// Optional facts are left out of the map when absent, so a reader has to test for the key;
// isActive is the one entry that is there in any case.
QVariantMap TicketBoardView::usageFooterMap(const TicketUsageFooterModel& usage) {
  QVariantMap map{{QStringLiteral("isActive"), usage.isActive}};
  if (usage.agentBackend)
    map.insert(QStringLiteral("agentBackend"), QString::fromStdString(*usage.agentBackend));
  if (usage.summary) {
    // Goes through JSON text and back, which turns nested maps and lists into the QVariant forms
    // that QML can read.
    map.insert(QStringLiteral("summary"),
               QJsonDocument::fromJson(QByteArray::fromStdString(toJson(usage.summary->toMap())))
                   .toVariant());
  }
  if (usage.activeStartedAt) {
    map.insert(QStringLiteral("activeStartedAtMs"),
               static_cast<qlonglong>(usage.activeStartedAt->millisecondsSinceEpoch()));
  }
  return map;
}

namespace {

using Section = RivuTicketBoardSection;

// The names go out to QML in controlMap and come back as the text that act compares, so a name
// changed here has to change there too. They are also part of the fallback keys of the controls.
const char* kindName(TicketCardControlKind kind) {
  switch (kind) {
    case TicketCardControlKind::openPullRequest:
      return "openPullRequest";
    case TicketCardControlKind::merge:
      return "merge";
    case TicketCardControlKind::remove:
      return "remove";
    case TicketCardControlKind::resume:
      return "resume";
    case TicketCardControlKind::pause:
      return "pause";
    case TicketCardControlKind::startNow:
      return "startNow";
    case TicketCardControlKind::edit:
      return "edit";
    case TicketCardControlKind::queue:
      return "queue";
    case TicketCardControlKind::screenshots:
      return "screenshots";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets a compiler
  // warn when a new kind has no name.
  return "edit";
}

// Material Symbols code points.
int glyphOf(TicketCardControlKind kind) {
  switch (kind) {
    case TicketCardControlKind::openPullRequest:
      return 0xe89e;
    case TicketCardControlKind::merge:
      return 0xe0b3;
    case TicketCardControlKind::remove:
      return 0xeb80;
    case TicketCardControlKind::resume:
      return 0xe037;
    case TicketCardControlKind::pause:
      return 0xe034;
    case TicketCardControlKind::startNow:
      return 0xe037;
    case TicketCardControlKind::edit:
      return 0xe3c9;
    case TicketCardControlKind::queue:
      return 0xe03b;
    case TicketCardControlKind::screenshots:
      return 0xe3f4;
  }
  return 0;
}

const char* adornmentName(TicketControlAdornment adornment) {
  switch (adornment) {
    case TicketControlAdornment::none:
      return "none";
    case TicketControlAdornment::changeIndicator:
      return "change";
    case TicketControlAdornment::progressRing:
      return "ring";
  }
  return "none";
}

// None for a name that is no section; the paging calls then do nothing or answer false.
std::optional<Section> sectionNamed(const QString& name) {
  return enumFromName<Section>(name.toStdString());
}

// Pads with zeros to six digits: 0x00ff10 becomes "#00ff10", not "#ff10". The width only pads and
// does not cut, so a value above 0xffffff would give a longer string.
QString colorOf(std::uint32_t rgb) {
  return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0'));
}

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The request's evidence on a card: the excerpt and the images; none when it has neither.
std::optional<QVariantMap> ticketEvidenceOf(const RivuTicket& ticket) {
  const std::string excerpt =
      TicketRequestEvidenceText::excerpt(ticket.requestExcerpt, ticket.requestExcerptAuthor);
  if (ticket.requestImages.empty() && excerpt.empty()) return std::nullopt;
  QVariantList images;
  for (const RivuAttachment& image : ticket.requestImages) {
    images.append(TicketRequestEvidenceImages::mapOf(image));
  }
  return QVariantMap{{QStringLiteral("excerpt"), qs(excerpt)}, {QStringLiteral("images"), images}};
}

}  // namespace

TicketBoardView::TicketBoardView(std::shared_ptr<TicketBoardProviderImpl> board,
                                 std::shared_ptr<const StringResolver> resolver, QObject* parent)
    : QObject(parent),
      m_board(std::move(board)),
      m_resolver(std::move(resolver)),
      m_rowModel(new TicketCardListModel(this)) {
  // One section object per place, in display order, because sectionView uses a section's position
  // in that order as its index here. They live as long as the view, and a rebuild refills them
  // instead of replacing them, so QML can hold on to them.
  for (std::size_t i = 0; i < TicketBoardLayoutRules::kDisplayOrder.size(); ++i) {
    m_sections.push_back(new TicketBoardSectionView(this));
  }
  m_boardListener = m_board->addListener([this] { scheduleRebuild(); });
  // Both steps run directly instead of being scheduled, so the first layout need not wait for the
  // event loop. boardChanged comes first because it creates the list provider that rebuild reads.
  boardChanged();
  rebuild();
}

// Both listeners capture this view, so they are removed before it goes. The list provider was
// created here and is disposed as well, while the shared board provider is only unsubscribed from.
TicketBoardView::~TicketBoardView() {
  m_board->removeListener(m_boardListener);
  if (m_list) {
    m_list->removeListener(m_listListener);
    m_list->dispose();
  }
}

QString TicketBoardView::said(const StringValue& value) const {
  return qs(value.resolve(*m_resolver));
}

// Runs ahead of each rebuild but acts only when there is no list provider yet or the bound project
// differs. Two absent project ids compare equal, so a board without a project also keeps one
// provider instead of getting a new one on each change.
void TicketBoardView::boardChanged() {
  const std::optional<std::string> projectId = m_board->projectId();
  if (!m_list || projectId != m_listProjectId) {
    // One list provider per bound project: switching closes every confirmation and error.
    if (m_list) {
      // Unsubscribed before it is disposed, so nothing the old provider tells on its way out can
      // schedule a rebuild.
      m_list->removeListener(m_listListener);
      m_list->dispose();
    }
    m_plannedStates.clear();
    m_boundaries.clear();
    m_listProjectId = projectId;
    m_list = TicketListProviderImpl::create(m_board);
    m_listListener = m_list->addListener([this] { scheduleRebuild(); });
    // A new provider has loaded nothing for this view, so it counts as a fresh activation: passing
    // false lets loading resume although neither the pane nor the application changed its state.
    const bool wasActive = false;
    resumeIfActive(wasActive);
  }
}

void TicketBoardView::scheduleRebuild() {
  // The providers tell of one change several times over; the board is laid out once per turn.
  if (std::exchange(m_rebuildPending, true)) return;
  QMetaObject::invokeMethod(
      this,
      [self = QPointer<TicketBoardView>(this)] {
        if (!self) return;
        // Cleared before the work, not after it, so a change told during the rebuild schedules
        // another turn instead of being swallowed by the pending flag.
        self->m_rebuildPending = false;
        self->boardChanged();
        self->rebuild();
      },
      Qt::QueuedConnection);
}

void TicketBoardView::rebuild() {
  // Holding the shared pointer keeps this view of the list valid to the end of the rebuild, even
  // if the provider replaces it meanwhile. While there is no view, the previous rows stay and
  // nothing is signalled.
  const std::shared_ptr<const TicketListView> shown = m_list ? m_list->view() : nullptr;
  if (!shown) return;
  const TicketListView& view = *shown;
  // The lookups hold the list provider weakly, so a copy of them cannot keep a replaced one alive.
  // Once it is gone they fall back to the terminal summary, no start time and no failure.
  const std::weak_ptr<TicketListProviderImpl> list = m_list;
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  TicketBoardLookups lookups{
      .ticketLabel = [board](const RivuTicket& t) { return board->ticketLabel(t); },
      .usageSummary =
          [list](const std::string& ticketId, const std::optional<std::string>& jobId,
                 const std::optional<RivuUsageSummary>& terminal) {
            auto strong = list.lock();
            return strong ? strong->ticketUsageSummary(ticketId, jobId, terminal) : terminal;
          },
      .usageStartedAt =
          [list](const RivuJob& job) {
            auto strong = list.lock();
            return strong ? strong->activeUsageStartedAtFor(job) : std::nullopt;
          },
      .startFailure =
          [list](const std::string& ticketId) {
            auto strong = list.lock();
            return strong ? strong->startFailureFor(ticketId) : std::exception_ptr();
          }};
  // The planned cards' starting flags end with their action, or with its failure.
  for (auto& [ticketId, state] : m_plannedStates) {
    // An entry exists only for planned tickets whose start was pressed, since act creates it at
    // that moment. Each entry is told whether its ticket is still busy and whether its start has
    // failed.
    state.update(view.busyActionIds.contains(ticketId),
                 static_cast<bool>(m_list->startFailureFor(ticketId)));
  }
  // Collected after the update above, so a start that has just ended or failed is no longer laid
  // out as starting.
  std::set<std::string> starting;
  for (const auto& [ticketId, state] : m_plannedStates) {
    if (state.starting()) starting.insert(ticketId);
  }
  m_layout = TicketBoardLayoutRules::build(view, lookups, starting);
  // Comes before the signal, so that whatever QML reads again in answer to it already matches the
  // new layout.
  updateRows();
  Q_EMIT changed();
}

// Each slot adds either a single boundary row or a header, its movable cards, its fixed cards and
// perhaps a boundary. A first section with two movable cards, one fixed card and a boundary takes
// rows 0 to 4: the header at 0, cards at 1 to 3, the boundary at 4. Its span then says first 1,
// reorderable 2 and cards 3.
void TicketBoardView::updateRows() {
  m_rows.clear();
  m_sectionRows.clear();
  // The rows are updated in place: only the rows whose cards changed are touched, and a card's
  // map is made only once a delegate reads it. The card rows move out of the layout into their
  // makers, so no card's records are copied.
  std::vector<TicketCardListModel::Row> rows;
  std::map<QString, SectionRows> spans;
  auto addCards = [this, &rows](std::vector<TicketBoardCardRow>& cards, const QString& section,
                                std::vector<std::shared_ptr<const TicketBoardCardRow>>* inOrder) {
    for (auto& row : cards) {
      auto kept = std::make_shared<const TicketBoardCardRow>(std::move(row));
      // One immutable record is shared by the key lookup, the section's ordered list and the row's
      // maker. emplace does not overwrite, so the first row of a key is the one that rowOf finds.
      m_rows.emplace(kept->key, kept);
      if (inOrder) inOrder->push_back(kept);
      // The key is read before kept is moved into the maker. A braced list is evaluated from left
      // to right, so the order of these fields matters.
      rows.push_back({.key = qs(kept->key),
                      .card = {},
                      .section = section,
                      .make = [this, kept = std::move(kept)] { return cardMap(*kept); }});
    }
    // Only moved-from rows are left at this point. Clearing them keeps the layout from passing
    // them off as cards, and it is also why a section's counts have to be taken before its cards
    // are added.
    cards.clear();
  };
  auto boundary = [](const std::string& key, const QString& section, bool feedback) {
    return TicketCardListModel::Row{
        .key = qs(key),
        .card = {{QStringLiteral("section"), section}, {QStringLiteral("feedback"), feedback}},
        .type = QStringLiteral("boundary"),
        .section = section};
  };
  for (TicketBoardSlot& slot : m_layout.slots) {
    TicketBoardSectionView* place = sectionView(slot.section);
    if (!place) continue;
    const QString name = qs(std::string(enumName(slot.section)));
    if (!slot.presented || !m_layout.hasProject) {
      place->showUnpresented(name, qs(slot.unpresentedBoundaryKey));
      // Without a project an unpresented place adds no row at all; its section object is still
      // updated.
      if (m_layout.hasProject) rows.push_back(boundary(slot.unpresentedBoundaryKey, name, false));
      continue;
    }
    TicketBoardSectionLayout& section = *slot.presented;
    QVariantMap header = sectionHeader(section, slot.gapBefore);
    // The section object gets a copy first, because the header is then moved into its row.
    place->showPresented(qs(section.headerId), header);
    rows.push_back({.key = qs(section.key()),
                    .card = std::move(header),
                    .type = QStringLiteral("header"),
                    .section = name});
    SectionRows& span = spans[name];
    // The header is already in the list, so its size is the index the first card is about to get.
    span.first = static_cast<int>(rows.size());
    // Fixed rows count as cards but not as reorderable ones. They are added after the movable
    // rows, so the movable ones fill the front of the span.
    span.reorderable = section.reorderable ? static_cast<int>(section.rows.size()) : 0;
    span.cards = static_cast<int>(section.rows.size() + section.fixedRows.size());
    // With no cards that index would belong to whatever row follows, perhaps the next section's
    // header, so -1 marks the section as having none.
    if (span.cards == 0) span.first = -1;
    if (section.reorderable) span.reorderKey = qs(section.reorderKey);
    // Only the movable rows are remembered per section, in their order; confirmBulk later reads
    // its tickets and records from this list.
    addCards(section.rows, name, &m_sectionRows[slot.section]);
    addCards(section.fixedRows, name, nullptr);
    if (section.boundaryKey) rows.push_back(boundary(*section.boundaryKey, name, true));
  }
  // Read by the delegates when the rows' structure changes, so set before.
  m_sectionRowSpans = std::move(spans);
  m_rowModel->update(std::move(rows));
}

QVariantMap TicketBoardView::notice() const {
  // An empty map means there is no notice. Any kind other than an edit failure goes out as an
  // action error.
  if (m_layout.notice == TicketBoardNoticeKind::none) return {};
  return {{QStringLiteral("kind"), m_layout.notice == TicketBoardNoticeKind::editFailure
                                       ? QStringLiteral("editFailure")
                                       : QStringLiteral("actionError")},
          {QStringLiteral("text"), said(m_layout.noticeText)},
          {QStringLiteral("retry"), said(localized(TicketProviderChangeString::retry))}};
}

QVariantMap TicketBoardView::syncNotice() const {
  if (!m_layout.syncNotice) return {};
  return {{QStringLiteral("text"), said(m_layout.syncNotice->text)},
          {QStringLiteral("progress"), m_layout.syncNotice->progress}};
}

QVariantMap TicketBoardView::texts() const {
  return {
      {QStringLiteral("work"), said(localized(AppString::work))},
      {QStringLiteral("createOrSelectProject"), said(localized(AppString::createOrSelectProject))},
      {QStringLiteral("emptyTitle"), said(localized(WorkEmptyStateString::title))},
      {QStringLiteral("emptyDescription"), said(localized(WorkEmptyStateString::description))},
      {QStringLiteral("queueAllPlanned"), said(localized(AppString::queueAllPlanned))},
      {QStringLiteral("deleteSelected"), said(localized(AppString::deleteSelected))},
      {QStringLiteral("deleteTicket"), said(localized(AppString::deleteTicket))},
      {QStringLiteral("cancel"), said(localized(AppString::cancel))},
      {QStringLiteral("changing"), said(localized(TicketProviderChangeString::changing))},
      {QStringLiteral("inspectImage"), said(localized(ChatImageLightboxString::inspectImage))},
      {QStringLiteral("errorRed"), colorOf(kTicketErrorRed)}};
}

QVariantList TicketBoardView::sections() const {
  QVariantList places;
  for (TicketBoardSectionView* place : m_sections)
    places.append(QVariant::fromValue<QObject*>(place));
  return places;
}

QObject* TicketBoardView::rows() const {
  return m_rowModel;
}

// Answers -1 both for a section that is not presented and for a presented one without cards.
int TicketBoardView::firstRowOf(const QString& section) const {
  const auto it = m_sectionRowSpans.find(section);
  return it == m_sectionRowSpans.end() ? -1 : it->second.first;
}

int TicketBoardView::reorderCountOf(const QString& section) const {
  const auto it = m_sectionRowSpans.find(section);
  return it == m_sectionRowSpans.end() ? 0 : it->second.reorderable;
}

QString TicketBoardView::reorderKeyOf(const QString& section) const {
  const auto it = m_sectionRowSpans.find(section);
  return it == m_sectionRowSpans.end() ? QString() : it->second.reorderKey;
}

// Takes the keys from the row model itself, so they show what the list really holds: first the
// movable cards, then the fixed ones. The spans are filed under the section's enum name, which is
// why the lookup goes through enumName.
std::vector<QString> TicketBoardView::cardKeys(RivuTicketBoardSection section) const {
  std::vector<QString> keys;
  const auto it = m_sectionRowSpans.find(qs(std::string(enumName(section))));
  if (it == m_sectionRowSpans.end() || it->second.first < 0) return keys;
  for (int i = 0; i < it->second.cards; ++i) {
    const QObject* entry = m_rowModel->entryAt(it->second.first + i);
    if (entry) keys.push_back(entry->property("key").toString());
  }
  return keys;
}

// Null for a section outside the display order; updateRows passes over such a slot.
TicketBoardSectionView* TicketBoardView::sectionView(RivuTicketBoardSection section) const {
  const auto& order = TicketBoardLayoutRules::kDisplayOrder;
  const auto it = std::find(order.begin(), order.end(), section);
  return it == order.end() ? nullptr : m_sections[static_cast<std::size_t>(it - order.begin())];
}

QVariantMap TicketBoardView::sectionHeader(const TicketBoardSectionLayout& section,
                                           bool gapBefore) const {
  // Here "name" is the header id, whereas updateRows files the rows and spans under the section's
  // enum name.
  QVariantMap map{{QStringLiteral("name"), qs(section.headerId)},
                  {QStringLiteral("gapBefore"), gapBefore},
                  {QStringLiteral("key"), qs(section.key())},
                  {QStringLiteral("title"), said(section.title)},
                  {QStringLiteral("reorderable"), section.reorderable},
                  {QStringLiteral("reorderKey"), qs(section.reorderKey)},
                  {QStringLiteral("boundaryKey"), qs(section.boundaryKey.value_or(""))}};
  if (section.bulk) {
    // Only two kinds of bulk control exist for QML: any trailing other than queueAllPlanned is
    // given out as a delete-all.
    map.insert(QStringLiteral("bulk"),
               QVariantMap{{QStringLiteral("kind"),
                            section.trailing == TicketSectionTrailing::queueAllPlanned
                                ? QStringLiteral("queueAll")
                                : QStringLiteral("deleteAll")},
                           {QStringLiteral("open"), section.bulk->open},
                           {QStringLiteral("enabled"), section.bulk->enabled},
                           {QStringLiteral("key"), qs(section.bulk->key)},
                           {QStringLiteral("confirmationKey"), qs(section.bulk->confirmationKey)}});
  }
  if (section.errorLine) {
    map.insert(QStringLiteral("errorLine"), said(*section.errorLine));
    map.insert(QStringLiteral("errorKey"), qs(section.errorKey));
  }
  return map;
}

QVariantMap TicketBoardView::controlMap(const TicketCardControl& control,
                                        const QString& rowKey) const {
  // A control without a key of its own gets one from its kind and its row: pause in a row keyed
  // "r7" becomes "trevix-code-card-pause-r7". Both arguments go into one arg call, so a "%1"
  // inside a row key would not be replaced in its turn.
  const QString key = control.key.empty() ? QStringLiteral("trevix-code-card-%1-%2")
                                                .arg(QLatin1String(kindName(control.kind)), rowKey)
                                          : qs(control.key);
  return QVariantMap{
      {QStringLiteral("kind"), QString::fromLatin1(kindName(control.kind))},
      {QStringLiteral("glyph"), glyphOf(control.kind)},
      {QStringLiteral("tooltip"), said(control.tooltip)},
      {QStringLiteral("selected"), control.selected},
      {QStringLiteral("enabled"), control.enabled},
      {QStringLiteral("adornment"), QString::fromLatin1(adornmentName(control.adornment))},
      {QStringLiteral("key"), key}};
}

// lineIsError and lineKey are present only along with line, so QML has to look for the line first.
QVariantMap TicketBoardView::footerMap(const TicketCardFooter& card) const {
  QVariantMap footer;
  if (card.failureNotice) footer.insert(QStringLiteral("failureNotice"), said(*card.failureNotice));
  if (card.line) {
    footer.insert(QStringLiteral("line"), said(*card.line));
    footer.insert(QStringLiteral("lineIsError"), card.lineIsError);
    footer.insert(QStringLiteral("lineKey"), qs(card.lineKey));
  }
  if (card.usage) footer.insert(QStringLiteral("usage"), usageFooterMap(*card.usage));
  return footer;
}

// Runs when a row's maker is called, not during the rebuild, so it must draw on nothing but the
// row's own record and the resolver. Optional parts are left out instead of being put in empty.
QVariantMap TicketBoardView::cardMap(const TicketBoardCardRow& row) const {
  const TicketCardModel& card = row.card;
  const QString rowKey = qs(row.key);
  QVariantMap map{{QStringLiteral("key"), rowKey},
                  {QStringLiteral("cardKey"), card.key.empty() ? rowKey : qs(card.key)},
                  {QStringLiteral("kind"), static_cast<int>(row.kind)},
                  {QStringLiteral("title"), qs(card.title)},
                  {QStringLiteral("description"), qs(text::trim(card.description))},
                  {QStringLiteral("showsHeader"), card.showsHeader()},
                  {QStringLiteral("label"), qs(text::trim(card.label.value_or("")))},
                  {QStringLiteral("tappable"), card.tappable}};
  if (const auto status = card.headerStatus()) map.insert(QStringLiteral("status"), said(*status));
  if (card.chip) {
    map.insert(QStringLiteral("chip"),
               QVariantMap{{QStringLiteral("text"), said(card.chip->text)},
                           {QStringLiteral("color"), colorOf(card.chip->rgb)},
                           {QStringLiteral("key"), qs(card.chip->key)}});
  }
  if (card.statusDetail) {
    // The detail can be judged blank only once it is resolved to text, so it is trimmed here and
    // dropped if nothing remains.
    const QString detail = said(*card.statusDetail).trimmed();
    if (!detail.isEmpty()) map.insert(QStringLiteral("detail"), detail);
  }
  if (card.subjectiveDecisionCount > 0) {
    map.insert(QStringLiteral("subjectiveCalls"),
               said(WorkStringUtils::subjectiveCalls(card.subjectiveDecisionCount)));
  }
  if (card.ticket) {
    map.insert(QStringLiteral("workProfile"),
               qs(ChatWorkerProfileText::modelLabel(card.ticket->workerModel)));
    if (auto evidence = ticketEvidenceOf(*card.ticket)) {
      map.insert(QStringLiteral("evidence"), std::move(*evidence));
    }
  }
  if (const auto priority = TicketCardRules::priorityText(card.priority)) {
    map.insert(QStringLiteral("priority"), said(*priority));
  }
  if (card.actions.deleteAction) {
    const auto& action = *card.actions.deleteAction;
    // The companion key is put in either way; an invalid QVariant stands for a delete action that
    // has none.
    map.insert(QStringLiteral("deleteAction"),
               QVariantMap{{QStringLiteral("open"), action.open},
                           {QStringLiteral("enabled"), action.enabled},
                           {QStringLiteral("companion"),
                            action.companion ? QVariant(controlMap(*action.companion, rowKey))
                                             : QVariant()}});
  }
  QVariantList controls;
  for (const auto& control : card.actions.controls) controls.append(controlMap(control, rowKey));
  map.insert(QStringLiteral("controls"), controls);
  if (card.footer) map.insert(QStringLiteral("footer"), footerMap(*card.footer));
  return map;
}

// Null for a key that the latest rebuild no longer has, which a late press can still carry, so
// callers check it. The pointer is good only until the next updateRows, which lets go of these
// rows.
const TicketBoardCardRow* TicketBoardView::rowOf(const QString& key) const {
  const auto it = m_rows.find(key.toStdString());
  return it == m_rows.end() ? nullptr : it->second.get();
}

void TicketBoardView::tap(const QString& rowKey) {
  const TicketBoardCardRow* row = rowOf(rowKey);
  if (!row || !row->card.tappable || !row->ticket) return;
  const RivuTicket ticket = *row->ticket;
  // Work that has not begun opens its settings: planned cards, and jobs in the queued section
  // unless they are paused. A paused queued job, like the cards of other kinds, goes to
  // onTicketPressed instead.
  const bool opensEditor =
      row->kind == TicketCardRowKind::planned ||
      (row->kind == TicketCardRowKind::job && row->section == Section::queued &&
       row->job->status != RivuJobStatus::paused);
  if (opensEditor) {
    launch(m_board->onEditTicket(ticket), "open the ticket settings");
  } else {
    m_board->onTicketPressed(ticket);
  }
}

void TicketBoardView::act(const QString& rowKey, const QString& kindText) {
  const TicketBoardCardRow* row = rowOf(rowKey);
  if (!row) return;
  const std::string kind = kindText.toStdString();
  // The closures below share these pointers, so an action goes on with the provider it began with
  // even if the project is switched or this view is destroyed meanwhile.
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  const std::shared_ptr<TicketListProviderImpl> list = m_list;
  // Stands before the ticket check because it needs only the job; a row with a job but no ticket
  // can still open its pull request.
  if (kind == "openPullRequest" && row->job) {
    launch(board->onOpenPullRequest(text::trim(row->job->prUrl.value_or(""))),
           "open the pull request");
    return;
  }
  if (!row->ticket) return;
  // Copied, as the actions go on over later turns of the event loop, in which a rebuild may free
  // the row.
  const RivuTicket ticket = *row->ticket;
  if (kind == "edit") {
    launch(board->onEditTicket(ticket), "open the ticket settings");
    return;
  }
  auto tracked = [&](TicketListProviderImpl::Action action) {
    // A coroutine lambda reads its captures from the closure object even after it was suspended,
    // so launch is given the closure itself and not just the task it would return.
    launch([list, ticket,
            action]() -> QCoro::Task<void> { co_await list->runTicketAction(ticket, action); },
           "run a ticket action");
  };
  auto untracked = [&](TicketListProviderImpl::Action action) {
    launch([list, ticket,
            action]() -> QCoro::Task<void> { co_await list->runTicketControl(ticket, action); },
           "run a ticket control");
  };
  // Job rows are dealt with completely here, and the return keeps a kind that matches nothing from
  // reaching the ticket actions below. Pause and resume run as ticket controls; start, remove and
  // merge run as ticket actions.
  if (row->kind == TicketCardRowKind::job && row->job) {
    const RivuJob job = *row->job;
    if (kind == "pause") untracked([board, job] { return board->onPauseJob(job); });
    if (kind == "resume") untracked([board, job] { return board->onResumeJob(job); });
    if (kind == "startNow") {
      tracked([board, job, ticket] { return board->onStartQueuedJob(job, ticket); });
    }
    if (kind == "remove") {
      tracked([board, job, ticket] { return board->onRemoveQueuedJob(job, ticket); });
    }
    if (kind == "merge")
      tracked([board, job, ticket] { return board->onMergeReview(job, ticket); });
    return;
  }
  if (kind == "queue") {
    tracked([board, ticket] { return board->onQueueTicket(ticket); });
    return;
  }
  if (kind != "startNow") return;  // the screenshots marker does nothing
  // A cancelled ticket starts as an ordinary ticket action on the board provider and takes no part
  // in the planned cards' starting states.
  if (row->kind == TicketCardRowKind::cancelled) {
    tracked([board, ticket] { return board->onStartTicket(ticket); });
    return;
  }
  if (row->kind == TicketCardRowKind::planned) {
    // Asked of the provider's present view, not of the row, which may be a turn behind. A press
    // that pressStart turns down launches nothing.
    const bool busy = list->view() && list->view()->busyActionIds.contains(ticket.id);
    if (!m_plannedStates[ticket.id].pressStart(busy)) return;
  }
  const QPointer<TicketBoardView> self(this);
  launch(
      [self, list, ticket]() -> QCoro::Task<void> {
        co_await list->startTicket(ticket);
        // Either may have changed during the await: the view can be gone, or a project switch can
        // have cleared the states. Looking the state up with find avoids creating a new one for a
        // ticket of the former project.
        if (!self) co_return;
        const auto state = self->m_plannedStates.find(ticket.id);
        if (state == self->m_plannedStates.end()) co_return;
        state->second.finish();
        // The state belongs to this view and no provider tells of it, so the rebuild has to be
        // asked for here.
        self->scheduleRebuild();
      },
      "start the ticket");
}

void TicketBoardView::askDelete(const QString& rowKey) {
  const TicketBoardCardRow* row = rowOf(rowKey);
  if (row && row->ticket) m_list->requestDeleteTicket(*row->ticket);
}

void TicketBoardView::cancelDelete(const QString& rowKey) {
  const TicketBoardCardRow* row = rowOf(rowKey);
  if (row && row->ticket) m_list->cancelDeleteTicket(*row->ticket);
}

void TicketBoardView::confirmDelete(const QString& rowKey) {
  const TicketBoardCardRow* row = rowOf(rowKey);
  if (!row || !row->ticket) return;
  // Deleting a terminal ticket takes its record as well; a row without one is deleted as a plain
  // ticket.
  if (row->kind == TicketCardRowKind::terminal && row->record) {
    launch(m_list->deleteTerminalTicket(*row->record, *row->ticket), "delete the ticket");
  } else {
    launch(m_list->deleteTicket(*row->ticket), "delete the ticket");
  }
}

// Only the planned and completed sections have a bulk action; other names pass through all three
// bulk calls without effect.
void TicketBoardView::requestBulk(const QString& section) {
  if (section == QLatin1String("planned")) m_list->requestQueueAllPlanned();
  if (section == QLatin1String("completed")) m_list->requestDeleteAllCompleted();
}

void TicketBoardView::cancelBulk(const QString& section) {
  if (section == QLatin1String("planned")) m_list->cancelQueueAllPlanned();
  if (section == QLatin1String("completed")) m_list->cancelDeleteAllCompleted();
}

void TicketBoardView::confirmBulk(const QString& section) {
  if (section == QLatin1String("planned")) {
    std::vector<RivuTicket> planned;
    // What gets queued are the planned rows of the last rebuild, in their order there. If the
    // section had none, the provider still gets the call, with an empty list.
    if (const auto rows = m_sectionRows.find(Section::planned); rows != m_sectionRows.end()) {
      for (const auto& row : rows->second) planned.push_back(*row->ticket);
    }
    launch(m_list->queueAllPlanned(std::move(planned)), "queue the planned tickets");
  }
  if (section == QLatin1String("completed")) {
    std::vector<RivuReviewItem> completed;
    if (const auto rows = m_sectionRows.find(Section::completed); rows != m_sectionRows.end()) {
      for (const auto& row : rows->second) completed.push_back(*row->record);
    }
    launch(m_list->deleteAllCompleted(std::move(completed)), "delete the completed tickets");
  }
}

void TicketBoardView::reorder(const QString& section, int from, int to) {
  // Negative positions are turned away before the casts, where -1 would become a huge index.
  if (from < 0 || to < 0 || from == to) return;
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  if (section == QLatin1String("queued"))
    launch(m_list->reorderQueuedTickets(f, t), "reorder the queue");
  if (section == QLatin1String("planned"))
    launch(m_list->reorderTickets(f, t), "reorder the planned tickets");
}

void TicketBoardView::retryEdits() {
  launch(m_board->retryTicketEdits(), "retry the ticket edit");
}

bool TicketBoardView::boundaryPass(const QString& key, const QString& section,
                                   double remainingCacheExtent, double scrolledPastStart) {
  const auto named = sectionNamed(section);
  if (!named || !m_layout.hasProject) return false;
  const TicketBoardSectionState state = m_list->snapshot().sectionState(*named);
  // The first pass for a key creates its boundary state, and later passes go on with the same one.
  // The section's state is read from the provider at this moment, so it can be newer than the
  // layout on screen.
  return m_boundaries[key.toStdString()].layoutPass(remainingCacheExtent, scrolledPastStart, state,
                                                    m_layout.projectId);
}

void TicketBoardView::boundaryRun(const QString& key, const QString& section, bool mounted,
                                  double remainingCacheExtent, double scrolledPastStart) {
  const bool near = TicketPageBoundaryRule::isNear(remainingCacheExtent, scrolledPastStart);
  const auto named = sectionNamed(section);
  const auto it = m_boundaries.find(key.toStdString());
  // Looks the boundary up without creating it, so a run has an effect only after a boundaryPass
  // for the same key. A run that arrives after a project switch finds the states cleared and loads
  // nothing.
  if (!named || it == m_boundaries.end()) return;
  const TicketBoardSectionState state = m_list->snapshot().sectionState(*named);
  if (it->second.runScheduled(mounted, near, m_layout.projectId, state)) {
    launch(m_list->loadMoreSection(*named), "load more tickets");
  }
}

bool TicketBoardView::pageFeedback(const QString& section) const {
  const auto named = sectionNamed(section);
  if (!named || !m_list) return false;
  const TicketBoardSnapshot& snapshot = m_list->snapshot();
  return TicketBoardLayoutRules::pageFeedbackShowsProgress(snapshot.sectionState(*named),
                                                           snapshot.syncState);
}

void TicketBoardView::setPaneShown(bool shown) {
  if (shown == m_paneShown) return;
  // Kept from before the change, so that only going from hidden to shown resumes loading; hiding
  // the pane passes true and stops there.
  const bool wasActive = m_paneShown;
  m_paneShown = shown;
  Q_EMIT activityChanged();
  resumeIfActive(wasActive);
}

// A board that is hidden is not resumed here. setPaneShown does that when the pane appears,
// provided the application is active by then.
void TicketBoardView::setApplicationActive(bool active) {
  if (active == m_applicationActive) return;
  const bool wasResumed = m_applicationActive;
  m_applicationActive = active;
  Q_EMIT activityChanged();
  // Returning to the foreground resumes a board that is shown.
  if (active && !wasResumed && m_paneShown) resumeIfActive(false);
}

// The shared gate for a new list provider, a pane coming into view and a return to the foreground.
// Loading resumes only if the board was not active before and both the pane and the application
// are active now.
void TicketBoardView::resumeIfActive(bool wasActive) {
  if (wasActive || !m_paneShown || !m_applicationActive) return;
  // After the current frame, and only if still shown by then.
  QMetaObject::invokeMethod(
      this,
      [self = QPointer<TicketBoardView>(this)] {
        // Checked again because the pane can be hidden or the application left before the queued
        // call runs. It uses whichever list provider is bound by then, not the one present when it
        // was queued.
        if (!self || !self->m_paneShown || !self->m_applicationActive || !self->m_list) return;
        launch(self->m_list->resumeLoading(), "resume loading the ticket board");
      },
      Qt::QueuedConnection);
}

}  // namespace trevix
