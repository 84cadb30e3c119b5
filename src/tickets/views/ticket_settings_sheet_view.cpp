/*
 * Backs the settings sheet with staged edits: QML setters write into the state object, getters
 * read from it or resolve fixed texts, and apply() takes the edits out and hands them to a
 * callback. The destructor calls apply() too, so edits still staged are handed over when the sheet
 * is deleted without its close button.
 */
#include "tickets/views/ticket_settings_sheet_view.h"

#include "base/enum_names.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"
#include "tickets/cards/ticket_board_surfaces.h"
#include "tickets/presentation/work_string_utils.h"

#include <utility>

namespace trevix {

// The state must be built before the services are moved into their member, as it reads the backend
// in use from the same argument; the declaration order of the members in the header ensures this.
TicketSettingsSheetView::TicketSettingsSheetView(RivuTicket ticket, Services services,
                                                 std::shared_ptr<const StringResolver> resolver,
                                                 QObject* parent)
    : QObject(parent),
      m_state(std::move(ticket), services.backendInUse),
      m_services(std::move(services)),
      m_resolver(std::move(resolver)) {}

// Taking the sheet down applies what the close button did not.
TicketSettingsSheetView::~TicketSettingsSheetView() { apply(); }

QString TicketSettingsSheetView::heading() const {
  return QString::fromStdString(localized(ModalString::ticketDetails).resolve(*m_resolver));
}

QString TicketSettingsSheetView::metadata() const {
  const StringValue status =
      StringValue::string(std::string(enumName(m_state.ticket().status)));
  return QString::fromStdString(
      WorkStringUtils::ticketDetailsMetadata(status, m_services.ticketLabel).resolve(*m_resolver));
}

QString TicketSettingsSheetView::closeLabel() const {
  return QString::fromStdString(localized(AppString::close).resolve(*m_resolver));
}

QString TicketSettingsSheetView::titleLabel() const {
  return QString::fromStdString(localized(AppString::title).resolve(*m_resolver));
}

QString TicketSettingsSheetView::descriptionLabel() const {
  return QString::fromStdString(localized(AppString::description).resolve(*m_resolver));
}

// Without a describe callback the map is empty. Otherwise it is built from the staged backend and
// tier, so a change to either has to emit changed() for QML to read it again.
QVariantMap TicketSettingsSheetView::workerProfileField() const {
  if (!m_services.workerProfile.describe) return {};
  return m_services.workerProfile.describe(m_state.agentBackend(), m_state.workTier());
}

QString TicketSettingsSheetView::workerProfile() const {
  return QString::fromStdString(
      TicketBoardSurfaces::workerProfile(m_state.agentBackend(), m_state.workTier()));
}

// No changed() here or for the description: QML reads only the initial texts, which are constant.
void TicketSettingsSheetView::setTitle(const QString& title) {
  m_state.setTitle(title.toStdString());
}

void TicketSettingsSheetView::setDescription(const QString& description) {
  m_state.setDescription(description.toStdString());
}

void TicketSettingsSheetView::changeWorkTier(const QString& tier) {
  m_state.changeWorkTier(tier.toStdString());
  Q_EMIT changed();
}

void TicketSettingsSheetView::changeAgentBackend(const QString& backend) {
  if (!m_state.backendChoiceEnabled()) return;
  m_state.changeAgentBackend(backend.isEmpty() ? std::nullopt
                                               : std::optional(backend.toStdString()));
  Q_EMIT changed();
}

// Compares against the ticket as it is known now, which may have moved on while the sheet was
// open. When takeEdits() returns nothing, nothing is handed over.
void TicketSettingsSheetView::apply() {
  const std::optional<RivuTicket> latest =
      m_services.ticketById ? m_services.ticketById(m_state.ticket().id) : std::nullopt;
  std::optional<RivuTicket> edited = m_state.takeEdits(latest);
  if (!edited) return;
  if (m_services.applyTicketEdits) m_services.applyTicketEdits(std::move(*edited));
}

}  // namespace trevix
