/*
 * Bridges the sheet's QML bindings to the agent preferences provider. The getters keep no results:
 * each read works from the provider's state, the host's capabilities and the sheet's own m_state,
 * and the one changed signal makes QML read every property but the constant texts again. Cards,
 * model options and saves all take their backend from shownBackend(), so they agree on it. The
 * invokables that change something update m_state first, and only choose() goes on to write to the
 * provider.
 */
#include "preferences/views/ticket_work_profile_sheet_view.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "preferences/ai_mode/ticket_work_model_picker.h"
#include "preferences/ai_mode/work_tier_card_rules.h"
#include "preferences/backends/agent_preferences_provider_impl.h"
#include "preferences/views/agent_preferences_view_maps.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointer>

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// One template serves the string enums used below, with the localized() overload picked by the
// key's type.
template <typename E>
QVariant profileSheetText(E value) {
  return QVariant::fromValue(localized(value));
}

}  // namespace

TicketWorkProfileSheetView::TicketWorkProfileSheetView(
    std::shared_ptr<AgentPreferencesProviderImpl> provider,
    std::shared_ptr<AgentAvailabilityProvider> agents, QObject* parent)
    : QObject(parent), m_provider(std::move(provider)), m_agents(std::move(agents)) {
  // The pointer turns null once the view is gone, so a late notification does nothing.
  const QPointer<TicketWorkProfileSheetView> self(this);
  // Registration goes through the member, since the parameter was moved from in the initialiser
  // list.
  m_listener = m_provider->addListener([self] {
    if (self) Q_EMIT self->changed();
  });
}

// The provider is shared and may outlive the sheet, so the listener has to be taken off here;
// m_provider still holds it alive at this point.
TicketWorkProfileSheetView::~TicketWorkProfileSheetView() {
  m_provider->removeListener(m_listener);
}

// The provider's selection is only an input: m_state gives the answer. Picking a backend in the
// sheet therefore changes what is shown and saved here, not the provider's selection.
std::string TicketWorkProfileSheetView::shownBackend() const {
  return m_state.backend(m_provider->selectedAgentBackend());
}

// Empty in three cases: no availability provider, no host capabilities, or a host that doesn't
// list the shown backend. The list is returned by value, so it stays valid after the local hold on
// the capabilities ends.
std::vector<RivuModelOption> TicketWorkProfileSheetView::models() const {
  const std::shared_ptr<const RivuHostCapabilities> host =
      m_agents ? m_agents->configurationCapabilities() : nullptr;
  if (!host) return {};
  const auto found = host->availableModelsByBackend.find(shownBackend());
  return found == host->availableModelsByBackend.end() ? std::vector<RivuModelOption>{}
                                                       : found->second;
}

bool TicketWorkProfileSheetView::available() const { return m_provider->canConfigureHost(); }

QString TicketWorkProfileSheetView::backend() const {
  return QString::fromStdString(shownBackend());
}

bool TicketWorkProfileSheetView::backendReady() const {
  return m_provider->backendReady(shownBackend());
}

QString TicketWorkProfileSheetView::view() const {
  return m_state.view() == TicketWorkProfileView::aiMode ? QStringLiteral("aiMode")
                                                         : QStringLiteral("ticketComplexity");
}

QVariantList TicketWorkProfileSheetView::stopCards() const {
  // Backend and catalog are read once, so all the cards of one build describe the same ones. The
  // stop's name is also the key under which m_state looks up a dragged reasoning.
  const std::string backend = shownBackend();
  const std::vector<RivuModelOption> catalog = models();
  QVariantList cards;
  for (const std::string& stop : TicketWorkCatalog::aiModeStops()) {
    cards.append(AgentPreferencesViewMaps::workTierCard(WorkTierCardRules::aiModeStop(
        stop, backend, m_provider->state().ticketWorkProfile, catalog, m_state.previewOf(stop))));
  }
  return cards;
}

QVariantList TicketWorkProfileSheetView::tierCards() const {
  const std::string backend = shownBackend();
  const std::vector<RivuModelOption> catalog = models();
  QVariantList cards;
  // These names are the tier keys given to the rules and to previewOf(), and their order here is
  // the order of the cards.
  for (const char* tier : {"simple", "normal", "complex"}) {
    cards.append(AgentPreferencesViewMaps::workTierCard(WorkTierCardRules::ticketTier(
        tier, backend, m_provider->state().ticketWorkProfile, catalog, m_state.previewOf(tier))));
  }
  return cards;
}

QVariant TicketWorkProfileSheetView::saveError() const {
  const std::exception_ptr& error = m_provider->state().ticketWorkSaveError;
  // An invalid variant stands for no failure; the error becomes readable text only when the
  // property is read.
  if (!error) return {};
  return QVariant::fromValue(localized(SettingsString::ticketWorkProfileSaveFailed,
                                       {{"error", ActionableErrorText::readable(error)}}));
}

// Uses no instance state, which is what lets the property be CONSTANT.
QVariantMap TicketWorkProfileSheetView::texts() {
  return {{QStringLiteral("title"), profileSheetText(SettingsString::ticketWorkProfile)},
          {QStringLiteral("close"), profileSheetText(AppString::close)},
          {QStringLiteral("provider"), profileSheetText(SettingsString::ticketWorkProfileProvider)},
          {QStringLiteral("providerUnavailable"),
           profileSheetText(SettingsString::ticketWorkProfileProviderUnavailable)},
          {QStringLiteral("aiMode"), profileSheetText(SettingsString::ticketWorkProfileViewAiMode)},
          {QStringLiteral("ticketComplexity"),
           profileSheetText(SettingsString::ticketWorkProfileViewTicketComplexity)},
          {QStringLiteral("ordering"), profileSheetText(SettingsString::ticketWorkProfileOrdering)},
          {QStringLiteral("noHost"), profileSheetText(HostConnectionString::none)},
          {QStringLiteral("model"), profileSheetText(ModalString::model)},
          {QStringLiteral("workerProfile"), profileSheetText(ModalString::workerProfile)},
          {QStringLiteral("complexity"), profileSheetText(ModalString::complexity)}};
}

void TicketWorkProfileSheetView::selectBackend(const QString& backend) {
  m_state.selectBackend(backend.toStdString());
  Q_EMIT changed();
}

void TicketWorkProfileSheetView::selectView(const QString& view) {
  // Anything but the exact name "ticketComplexity" selects the AI mode view, an unknown name
  // included. The two names must match those view() returns.
  m_state.selectView(view == QStringLiteral("ticketComplexity")
                         ? TicketWorkProfileView::ticketComplexity
                         : TicketWorkProfileView::aiMode);
  Q_EMIT changed();
}

// Nothing is saved here: the value stays in m_state until the cards are read again, and reaches
// the provider only through choose().
void TicketWorkProfileSheetView::previewReasoning(const QString& key, const QString& reasoning) {
  m_state.preview(key.toStdString(), reasoning.toStdString());
  Q_EMIT changed();
}

void TicketWorkProfileSheetView::choose(const QString& key, const QVariant& assignment) {
  const std::string tier = key.toStdString();
  // m_state is told before the provider is written, so a notification sent during that write would
  // find it up to date.
  m_state.chosen(tier);
  std::optional<RivuWorkTierAssignment> chosen;
  // From QML, undefined arrives as an invalid variant and null as a valid one holding a null
  // pointer, so both tests are needed. Either leaves `chosen` empty, which is the reset. A map
  // that lacks a key gives an empty string for that field.
  if (assignment.isValid() && !assignment.isNull()) {
    const QVariantMap map = assignment.toMap();
    chosen = RivuWorkTierAssignment{
        .model = map.value(QStringLiteral("model")).toString().toStdString(),
        .reasoning = map.value(QStringLiteral("reasoning")).toString().toStdString()};
  }
  m_provider->setTicketWorkTier(shownBackend(), tier, std::move(chosen));
  // Emitted whether or not the provider notifies, because m_state has changed as well.
  Q_EMIT changed();
}

QVariantMap TicketWorkProfileSheetView::modelPicker(const QString& selectedId) const {
  const std::shared_ptr<const RivuHostCapabilities> host =
      m_agents ? m_agents->configurationCapabilities() : nullptr;
  const std::string backend = shownBackend();
  // False without a host, when models() is empty too. The picker can thus tell an empty list from
  // a catalog the host reports as unavailable.
  const bool unavailable =
      host && std::find(host->modelCatalogUnavailableBackends.begin(),
                        host->modelCatalogUnavailableBackends.end(),
                        backend) != host->modelCatalogUnavailableBackends.end();
  const TicketWorkModelPicker picker =
      TicketWorkModelPicker::catalog(models(), unavailable, selectedId.toStdString());
  QVariantList options;
  for (const TicketWorkModelPickerOption& option : picker.options) {
    options.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(option.id)},
                               {QStringLiteral("label"), QString::fromStdString(option.label)}});
  }
  return {{QStringLiteral("options"), options},
          {QStringLiteral("selectedId"), QString::fromStdString(picker.selectedId)},
          {QStringLiteral("emptyText"), QVariant::fromValue(picker.emptyText)}};
}

}  // namespace trevix
