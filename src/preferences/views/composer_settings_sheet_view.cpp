/*
 * Joins two live sources into one snapshot for the sheet: a change in the AI mode provider or the
 * availability provider runs refresh, which recomputes m_content and then signals. The stop and
 * fast mode are read straight from the provider, the other changing values from the snapshot. User
 * actions go to the provider alone, and the sheet follows through its listener.
 */
#include "preferences/views/composer_settings_sheet_view.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "preferences/ai_mode/ai_mode_provider_impl.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointer>

#include <utility>

namespace trevix {

namespace {

QVariant composerSheetText(const std::optional<StringValue>& value) {
  // An absent text becomes an invalid QVariant, which QML sees as undefined.
  return value ? QVariant::fromValue(*value) : QVariant();
}

QStringList composerSheetList(const std::vector<std::string>& values) {
  QStringList list;
  for (const std::string& value : values) list.append(QString::fromStdString(value));
  return list;
}

}  // namespace

ComposerSettingsSheetView::ComposerSettingsSheetView(
    std::shared_ptr<AiModeProviderImpl> provider, std::weak_ptr<AgentAvailabilityProvider> agents,
    ComposerSettingsContent::Inputs inputs, QObject* parent)
    : QObject(parent),
      m_provider(std::move(provider)),
      m_agents(std::move(agents)),
      m_inputs(std::move(inputs)) {
  // A call that arrives after the view is gone finds a null pointer and does nothing.
  const QPointer<ComposerSettingsSheetView> self(this);
  const auto rebuild = [self] {
    if (self) self->refresh();
  };
  m_providerListener = m_provider->addListener(rebuild);
  // With the availability provider already gone, m_agentsListener stays 0 and the content is built
  // without agents.
  if (const std::shared_ptr<AgentAvailabilityProvider> available = m_agents.lock()) {
    m_agentsListener = available->addListener(rebuild);
    // The reserve warning and the unavailable backends read fresh usage.
    available->refreshAgentBackendUsage();
  }
  refresh();
}

ComposerSettingsSheetView::~ComposerSettingsSheetView() {
  if (const std::shared_ptr<AgentAvailabilityProvider> available = m_agents.lock()) {
    available->removeListener(m_agentsListener);
  }
  // The listener goes before dispose: self is not yet null inside this destructor, so a
  // notification raised while disposing would otherwise run refresh on a view being torn down.
  m_provider->removeListener(m_providerListener);
  m_provider->dispose();
}

void ComposerSettingsSheetView::refresh() {
  const std::shared_ptr<AgentAvailabilityProvider> available = m_agents.lock();
  ComposerSettingsContent::Inputs inputs = m_inputs;
  // The raw pointer goes into a copy that ends with this call, during which `available` keeps the
  // provider alive. It is null once the provider is gone.
  inputs.agents = available.get();
  inputs.choosesBackend = m_provider->choosesBackend();
  m_content = ComposerSettingsContent::of(*m_provider, inputs);
  Q_EMIT changed();
}

QStringList ComposerSettingsSheetView::stopKeys() const {
  return composerSheetList(TicketWorkCatalog::aiModeStops());
}

QString ComposerSettingsSheetView::centreKey() const { return QStringLiteral("balanced"); }

int ComposerSettingsSheetView::presetIndex() const { return m_provider->presetIndex(); }

bool ComposerSettingsSheetView::fast() const { return m_provider->fast(); }

QString ComposerSettingsSheetView::selectedBackend() const {
  // No selected backend reads as an empty string.
  return QString::fromStdString(m_content.selectedBackend.value_or(std::string()));
}

QStringList ComposerSettingsSheetView::unavailableBackends() const {
  return composerSheetList(m_content.unavailableBackends);
}

QVariant ComposerSettingsSheetView::providerNotice() const {
  return composerSheetText(m_content.providerNotice);
}

QVariant ComposerSettingsSheetView::reserveWarning() const {
  return composerSheetText(m_content.reserveWarning);
}

QVariant ComposerSettingsSheetView::benefit() const {
  return QVariant::fromValue(m_content.benefit);
}

QVariant ComposerSettingsSheetView::title() {
  return QVariant::fromValue(localized(ModalString::performance));
}

QVariant ComposerSettingsSheetView::noHostText() {
  return QVariant::fromValue(localized(UsageAvailabilityString::noHost));
}

QVariant ComposerSettingsSheetView::cancelLabel() {
  return QVariant::fromValue(localized(AppString::cancel));
}

void ComposerSettingsSheetView::selectPreset(int index) { m_provider->selectPreset(index); }

void ComposerSettingsSheetView::applyPreset(int index) { m_provider->applyPreset(index); }

void ComposerSettingsSheetView::toggleFast() { m_provider->toggleFast(); }

void ComposerSettingsSheetView::selectBackend(const QString& backend) {
  m_provider->selectBackend(backend.toStdString());
}

}  // namespace trevix
