/*
 * Exposes the hosts provider to QML as flat properties and detached actions. The getters compute
 * their values on each read, mostly through the entry page, connection sheet and settings
 * functions, so no state is kept here that could grow stale. The provider's listener emits one
 * changed() for all of the varying properties, and QML then reads them again. Actions return
 * nothing to QML; their effect shows through the properties.
 */
#include "shell/views/hosts_view.h"

#include "base/async/launch.h"
#include "shell/hosts/host_screens.h"
#include "shell/hosts/hosts_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QVariantMap>

namespace trevix {

namespace {

// Resolves with a new resolver on each call, so no text is cached.
QString hostsText(const StringValue& value) {
  return QString::fromStdString(value.resolve(AppStringResolver()));
}

// An absent value becomes the empty text, which is how the failure properties say that there is no
// failure.
QString hostsText(const std::optional<StringValue>& value) {
  return value ? hostsText(*value) : QString();
}

}  // namespace

HostsView::HostsView(std::shared_ptr<HostsProvider> hosts, QObject* parent)
    : QObject(parent), m_hosts(std::move(hosts)) {
  // The provider must not be null: it is used here without a test. The listener captures this
  // object directly, so the destructor has to remove it.
  m_listener = m_hosts->addListener([this] { Q_EMIT changed(); });
}

HostsView::~HostsView() {
  // The shared pointer keeps the provider alive up to here, so this call has a valid target even
  // if the other holders have let go.
  m_hosts->removeListener(m_listener);
}

// This getter and the four after it each work out the entry page anew and take one field from it.
bool HostsView::entryShown() const {
  return hostEntryPageOf(*m_hosts).shown;
}
bool HostsView::loading() const {
  return hostEntryPageOf(*m_hosts).loading;
}
bool HostsView::enabled() const {
  return hostEntryPageOf(*m_hosts).enabled;
}
QString HostsView::initializationFailure() const {
  return hostsText(hostEntryPageOf(*m_hosts).initializationFailure);
}
QString HostsView::modeFailure() const {
  return hostsText(hostEntryPageOf(*m_hosts).modeFailure);
}

// The whole list is built again on each read, in the order of the sheet's rows. The map keys are
// the names QML uses, so renaming one here breaks the view without a compile error.
QVariantList HostsView::hosts() const {
  QVariantList rows;
  for (const HostConnectionRow& row : hostConnectionSheetOf(*m_hosts).rows) {
    rows.push_back(QVariantMap{
        {QStringLiteral("id"), QString::fromStdString(row.id)},
        {QStringLiteral("name"), QString::fromStdString(row.name)},
        {QStringLiteral("subtitle"),
         hostsText(localized(row.available ? HostConnectionString::available
                                           : HostConnectionString::offline))},
        {QStringLiteral("available"), row.available},
        {QStringLiteral("selected"), row.selected},
        {QStringLiteral("enabled"), row.enabled},
    });
  }
  return rows;
}

bool HostsView::showNone() const {
  return hostConnectionSheetOf(*m_hosts).showNone;
}
bool HostsView::saveFailed() const {
  return hostConnectionSheetOf(*m_hosts).saveFailed;
}
QString HostsView::failure() const {
  return hostsText(hostConnectionSheetOf(*m_hosts).failure);
}
bool HostsView::retrying() const {
  // Read straight from the provider, not from the sheet's values.
  return m_hosts->isRetryingDiscovery();
}
// The one label that depends on state, hence its changed() notification: it shows the trying text
// during a discovery retry and the retry text otherwise.
QString HostsView::retryDiscoveryLabel() const {
  return retrying() ? hostsText(localized(HostDiscoveryString::trying))
                    : hostsText(localized(HostString::retry));
}
// From here to connectionSaveFailed() the values come from the host settings. They have a failure
// and a save flag of their own, separate from those of the connection sheet above.
bool HostsView::canHost() const {
  return hostSettingsOf(*m_hosts).canHost;
}
bool HostsView::hosting() const {
  return hostSettingsOf(*m_hosts).isHosting;
}
bool HostsView::busy() const {
  return hostSettingsOf(*m_hosts).busy;
}
QString HostsView::settingsFailure() const {
  return hostsText(hostSettingsOf(*m_hosts).failure);
}
bool HostsView::showConnection() const {
  return hostSettingsOf(*m_hosts).showConnection;
}
QString HostsView::selectedHostName() const {
  return hostsText(hostSettingsOf(*m_hosts).selectedHostName);
}
bool HostsView::selectedHostUnavailable() const {
  return hostSettingsOf(*m_hosts).selectedHostUnavailable;
}
bool HostsView::connectionSaveFailed() const {
  return hostSettingsOf(*m_hosts).connectionSaveFailed;
}
// This label and those below depend on no provider state. They are declared constant, so QML is
// not told to read them again.
QString HostsView::thisDeviceLabel() const {
  return hostsText(localized(HostSettingsString::title));
}
QString HostsView::hostModeLabel() const {
  return hostsText(localized(HostString::host));
}
QString HostsView::clientModeLabel() const {
  return hostsText(localized(HostString::client));
}
QString HostsView::switchingLabel() const {
  return hostsText(localized(HostString::switching));
}
QString HostsView::connectedHostLabel() const {
  return hostsText(localized(HostConnectionString::title));
}
QString HostsView::offlineHostLabel() const {
  return hostsText(localized(HostConnectionString::unavailable));
}
QString HostsView::loadingLabel() const {
  return hostsText(localized(HostString::loading));
}
QString HostsView::runHostLabel() const {
  return hostsText(localized(HostString::runHost));
}
QString HostsView::runClientLabel() const {
  return hostsText(localized(HostString::runClient));
}
QString HostsView::hintLabel() const {
  return hostsText(localized(HostString::settingsHint));
}
QString HostsView::retryLabel() const {
  // The same text as retryDiscoveryLabel() when no retry runs, but this one does not change during
  // a retry.
  return hostsText(localized(HostString::retry));
}
QString HostsView::sheetTitle() const {
  return hostsText(localized(HostConnectionString::choose));
}
QString HostsView::closeLabel() const {
  return hostsText(localized(AppString::close));
}
QString HostsView::noneLabel() const {
  return hostsText(localized(HostConnectionString::none));
}
QString HostsView::saveFailedLabel() const {
  return hostsText(localized(HostConnectionString::saveFailed));
}

QColor HostsView::errorColor(bool dark) {
  // Both colours are opaque, as no alpha is given.
  return dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}

void HostsView::choose(bool hosting) {
  // Launched detached, so QML does not wait for the mode change; busy() and the failure texts are
  // read from the provider's state.
  launch(m_hosts->chooseHosting(hosting), "choose the host mode");
}

void HostsView::retry() {
  launch(m_hosts->retry(), "retry the hosts");
}

void HostsView::select(const QString& hostId) {
  // Takes the "id" of a row from hosts(). The conversion is UTF-8 both ways, so the id returns
  // unchanged; an empty one is passed on as it is.
  launch(m_hosts->selectHost(hostId.toStdString()), "select the connected host");
}

void HostsView::retryDiscovery() {
  // Separate from retry(): this is the action whose progress retrying() and retryDiscoveryLabel()
  // report.
  launch(m_hosts->retryDiscovery(), "retry the host discovery");
}

}  // namespace trevix
