/*
 * Presents the settings sheet's state to QML by reading the account's providers on each call and
 * keeping no copies of their values. Listeners on the feature graph, the sign-out and the hosts,
 * and the agent section's signal, all lead to the one `changed` signal, after which the properties
 * are read again. Actions go back to the providers, some as launched tasks whose failures show up
 * in the properties. close() ends the listening, and the setters and actions do nothing after it;
 * the destructor calls it too.
 */
#include "shell/views/settings_view.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/hosts/hosts_provider.h"
#include "shell/notifications/notification_settings_rows.h"
#include "shell/notifications/notifications_provider.h"
#include "shell/preferences/preferences_provider.h"
#include "shell/settings/global_settings_rules.h"
#include "shell/settings/sign_out_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"
#include "shell/views/agent_settings_section.h"

#include <QtCore/QPointer>

namespace trevix {

namespace {

QString settingsText(const StringValue& value) {
  return QString::fromStdString(value.resolve(AppStringResolver()));
}

// The Material glyphs of the status rows' icons.
int settingsGlyphOf(const std::string& icon) {
  if (icon == "sync") return 0xe627;
  if (icon == "notifications_active") return 0xe7f7;
  if (icon == "notifications_off") return 0xe7f6;
  if (icon == "notifications_paused") return 0xe7f8;
  if (icon == "vpn_key_off") return 0xeb7a;
  // Also the answer for any icon name not listed above, so a new status icon needs its own line
  // here.
  return 0xe7f5;  // notifications_none
}

}  // namespace

SettingsView::SettingsView(std::shared_ptr<AppFeatureBindings> features,
                           std::shared_ptr<SignOutProviderImpl> signOut,
                           std::shared_ptr<HostsProvider> hosts, QObject* hostsView,
                           QObject* parent)
    : QObject(parent),
      m_features(std::move(features)),
      m_signOut(std::move(signOut)),
      m_hosts(std::move(hosts)),
      m_hostsView(hostsView) {
  // The listeners capture `this`; their ids are kept so that close() can take them off.
  m_featuresListener = m_features->changes().addListener([this] { Q_EMIT changed(); });
  m_signOutListener = m_signOut->addListener([this] { Q_EMIT changed(); });
  // Hosts are optional. With none, or with a disposed provider, no listener is added, and close()
  // takes an id of zero to mean just that.
  if (m_hosts && !m_hosts->isDisposed()) {
    m_hostsListener = m_hosts->addListener([this] { Q_EMIT changed(); });
  }
}

SettingsView::~SettingsView() {
  close();
}

// The first section made stays: later calls return at once. When `make` answers null, the two view
// addresses stay unset and another call may still bring a section.
void SettingsView::setAgentSection(
    const std::function<AgentSettingsSection*(QObject* parent)>& make, QUrl view,
    QUrl ticketWorkProfileRow) {
  if (m_closed || m_agentSection || !make) return;
  m_agentSection = make(this);
  if (!m_agentSection) return;
  m_agentSectionView = std::move(view);
  m_ticketWorkProfileRowView = std::move(ticketWorkProfileRow);
  // The failure footer reads the section's failure, so the section's changes must count as this
  // view's own.
  connect(m_agentSection.data(), &AgentSettingsSection::changed, this, &SettingsView::changed);
}

QObject* SettingsView::agentSection() const {
  return m_agentSection.data();
}

QString SettingsView::title() const {
  return settingsText(localized(ModalString::settings));
}

QString SettingsView::cancelLabel() const {
  return settingsText(localized(AppString::cancel));
}

QString SettingsView::notificationsTitle() const {
  return settingsText(localized(SettingsString::notifications));
}

bool SettingsView::notificationsEnabled() const {
  return m_features->notifications()->enabled();
}

bool SettingsView::notificationsSupported() const {
  return m_features->notifications()->isSupported();
}

// Gives QML the name of the state's enum value rather than its number.
QString SettingsView::notificationState() const {
  return QString::fromUtf8(
      std::string(enumName(m_features->notifications()->status().state)).c_str());
}

bool SettingsView::notificationRowShown() const {
  return notificationSectionShowsRow(m_features->notifications()->status().state);
}

int SettingsView::notificationGlyph() const {
  return settingsGlyphOf(notificationStatusRowOf(m_features->notifications()->status().state).icon);
}

QString SettingsView::notificationText() const {
  return settingsText(
      localized(notificationStatusRowOf(m_features->notifications()->status().state).text));
}

QString SettingsView::notificationColour() const {
  switch (notificationStatusRowOf(m_features->notifications()->status().state).colour) {
    case NotificationRowColour::accent:
      return QStringLiteral("accent");
    case NotificationRowColour::blocked:
      return QStringLiteral("blocked");
    case NotificationRowColour::secondaryText:
      // Leaves the switch for the return below, which also covers a value outside the enum.
      break;
  }
  return QStringLiteral("secondaryText");
}

QString SettingsView::notificationActionLabel() const {
  // The label is chosen from the same state and support flag that runNotificationAction() uses, so
  // the text and what a click does agree. It is empty when there is no action.
  const auto state = m_features->notifications()->status().state;
  const NotificationRowAction action =
      notificationRowActionOf(notificationRowActionsFor(state, notificationsSupported()));
  return action == NotificationRowAction::none
             ? QString()
             : settingsText(localized(notificationRowActionLabel(state)));
}

bool SettingsView::showsTicketWorkProfile() const {
  // An account can be without an agents provider; the row is then hidden.
  const auto& agents = m_features->agents();
  return agents && agents->canConfigureHost();
}

bool SettingsView::agentSettingsAvailable() const {
  if (!m_hosts) return false;
  // The qualifier is needed: inside the class the plain name finds this method, which takes no
  // arguments, and not the free function that holds the rule.
  return trevix::agentSettingsAvailable({.isChangingMode = m_hosts->isChangingMode(),
                                         .isLoading = m_hosts->isLoading(),
                                         .isHosting = m_hosts->isHosting(),
                                         .hasConnectedHost = m_hosts->connectedHost().has_value()});
}

bool SettingsView::showsProjectOrder() const {
  return settingsShowsProjectOrder(m_features->projects()->projects().size());
}

// The number is an index into projectOrderLabels(): 0 is by name, 1 is by last message.
// setProjectOrder() reads it the same way, so the three change together.
int SettingsView::projectOrder() const {
  const auto order = m_features->preferences()->settings().projectSort;
  return order == RivuProjectSortOrder::lastMessaged ? 1 : 0;
}

QString SettingsView::projectOrderTitle() const {
  return settingsText(localized(SettingsString::projectSort));
}

QStringList SettingsView::projectOrderLabels() const {
  return {settingsText(localized(SettingsString::projectSortName)),
          settingsText(localized(SettingsString::projectSortLastMessaged))};
}

bool SettingsView::signingOut() const {
  return m_signOut->isSigningOut();
}

bool SettingsView::signOutFailed() const {
  return m_signOut->failure() != nullptr;
}

QString SettingsView::signOutLabel() const {
  return settingsText(
      localized(signingOut() ? SignOutString::signingOut : SignOutString::logOut));
}

QString SettingsView::signOutFailedText() const {
  return settingsText(localized(SignOutString::failed));
}

// Combines the failed save of the preferences with the agent section's failed action, which is
// null without a section.
QString SettingsView::failureFooter() const {
  const std::optional<StringValue> footer = settingsFailureFooterOf(
      m_features->preferences()->saveFailure(),
      m_agentSection ? m_agentSection->actionFailure() : nullptr);
  return footer ? settingsText(*footer) : QString();
}

void SettingsView::setNotificationsEnabled(bool enabled) {
  if (m_closed) return;
  m_features->notifications()->setEnabled(enabled);
  // Told by hand, as the constructor adds no listener to the notifications provider itself.
  Q_EMIT changed();
}

// Works out the action at the moment of the click, so it follows the present status even if the
// label on screen is older.
void SettingsView::runNotificationAction() {
  if (m_closed) return;
  const auto& notifications = m_features->notifications();
  const NotificationRowActions actions =
      notificationRowActionsFor(notifications->status().state, notifications->isSupported());
  switch (notificationRowActionOf(actions)) {
    case NotificationRowAction::openSettings:
      launch(notifications->openSettings(), "open the notification settings");
      break;
    case NotificationRowAction::retry:
      notifications->refresh();
      break;
    case NotificationRowAction::none:
      break;
  }
}

void SettingsView::setProjectOrder(int order) {
  if (m_closed) return;
  // An order of 1 means last messaged; any other number means by name.
  launch(m_features->preferences()->setProjectSort(order == 1 ? RivuProjectSortOrder::lastMessaged
                                                              : RivuProjectSortOrder::name),
         [](std::exception_ptr) {
           // The preferences provider keeps the failure; the footer shows it.
         });
}

// The sheet asks to be closed after a successful sign-out only. Otherwise it stays open, where
// `signOutFailed` can show the provider's failure.
void SettingsView::signOut() {
  if (m_closed) return;
  // The view may be destroyed while the sign-out is awaited, so it is held weakly and tested
  // afterwards. The provider is held strongly, so it lasts until the task ends.
  const QPointer<SettingsView> self(this);
  const std::shared_ptr<SignOutProviderImpl> provider = m_signOut;
  launch(
      [self, provider]() -> QCoro::Task<void> {
        const bool signedOut = co_await provider->signOut();
        if (signedOut && self) Q_EMIT self->closeRequested();
      },
      "sign out");
}

void SettingsView::close() {
  if (m_closed) return;
  // Set before the rest, so a second call, such as the destructor's after an explicit close,
  // returns at once and no listener is removed twice.
  m_closed = true;
  // A graph that was disposed first is left alone; the hosts get the same check below.
  if (!m_features->isDisposed()) m_features->changes().removeListener(m_featuresListener);
  m_signOut->removeListener(m_signOutListener);
  // The provider's use ends with this view, although its pointer is shared. The listener is off by
  // now, so nothing told during the disposal reaches QML from here.
  m_signOut->dispose();
  if (m_agentSection) m_agentSection->close();
  if (m_hostsListener != 0 && !m_hosts->isDisposed()) m_hosts->removeListener(m_hostsListener);
}

}  // namespace trevix
