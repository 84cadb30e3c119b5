/*
 * Works out whether the platform looks dark or light and signals when the answer changes. The
 * constructor decides at once from the override and the setting, then asks the desktop portal over
 * D-Bus without waiting for the answer. The portal's reply and its later change signals both pass
 * through schemeFrom into portalChanged. That and setSetting end in update, which weighs the
 * sources again.
 */
#include "quilm/theme/platform_appearance.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusVariant>

#include <algorithm>
#include <cctype>
#include <string>

namespace trevix {

namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kPortalInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearanceGroup = "org.freedesktop.appearance";
constexpr auto kColorSchemeKey = "color-scheme";
// A portal that hangs must not keep the appearance undecided for long.
constexpr int kPortalTimeoutMs = 2000;

// The portal's Read wraps the value in one variant more than ReadOne; take whatever is inside.
QVariant unwrap(QVariant value) {
  // Each turn strips one wrapper, so a number inside two QDBusVariants takes two turns and a bare
  // number none.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

std::optional<Brightness> schemeFrom(const QVariant& value) {
  bool ok = false;
  const unsigned scheme = unwrap(value).toUInt(&ok);
  return ok ? portalColorScheme(scheme) : std::nullopt;
}

}  // namespace

std::optional<Brightness> parseColorSchemeOverride(std::string_view text) {
  std::string word;
  for (const char c : text) {
    // The casts matter: the cctype functions are undefined for a negative char, which a non-ASCII
    // byte can be. " Dark " becomes "dark" and matches.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (word == "dark") return Brightness::dark;
  if (word == "light") return Brightness::light;
  return std::nullopt;
}

std::optional<Brightness> portalColorScheme(unsigned value) {
  if (value == 1) return Brightness::dark;
  if (value == 2) return Brightness::light;
  return std::nullopt;
}

Brightness decidePlatformAppearance(std::optional<Brightness> environmentOverride,
                                    std::optional<Brightness> setting,
                                    std::optional<Brightness> portal) {
  if (environmentOverride) return *environmentOverride;
  if (setting) return *setting;
  if (portal) return *portal;
  return Brightness::light;
}

PlatformAppearance::PlatformAppearance(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
  m_brightness = decidePlatformAppearance(m_options.environmentOverride, m_options.setting, {});
  // An override beats the portal for good, so the portal is not asked. A setting does not skip it,
  // since setSetting may clear the setting later and the portal's value then counts.
  if (m_options.watchPortal && !m_options.environmentOverride) watchPortal();
}

PlatformAppearance::~PlatformAppearance() = default;

void PlatformAppearance::setSetting(std::optional<Brightness> setting) {
  m_options.setting = setting;
  update();
}

void PlatformAppearance::portalChanged(std::optional<Brightness> value) {
  m_portal = value;
  update();
}

void PlatformAppearance::watchPortal() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Subscribing before reading means a change made in between is not lost. The slot is matched by
  // its text signature at run time, so this text must change along with the declaration in the
  // header.
  bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
              QString::fromLatin1(kPortalInterface), QStringLiteral("SettingChanged"), this,
              SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
  QDBusMessage read = QDBusMessage::createMethodCall(
      QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
      QString::fromLatin1(kPortalInterface), QStringLiteral("Read"));
  read << QString::fromLatin1(kAppearanceGroup) << QString::fromLatin1(kColorSchemeKey);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, kPortalTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this](QDBusPendingCallWatcher* call) { onPortalRead(call); });
}

void PlatformAppearance::onPortalRead(QDBusPendingCallWatcher* call) {
  // The watcher is still emitting finished here, so it is deleted later from the event loop.
  call->deleteLater();
  const QDBusPendingReply<QVariant> reply = *call;
  // No portal, no such setting, or no answer in time: the appearance stays as decided.
  if (reply.isError()) return;
  // A scheme of 0 clears the portal's say: with no override or setting, going from 1 to 0 turns
  // dark into light.
  portalChanged(schemeFrom(reply.value()));
}

void PlatformAppearance::onPortalSettingChanged(const QString& group, const QString& key,
                                                const QDBusVariant& value) {
  if (group != QLatin1String(kAppearanceGroup) || key != QLatin1String(kColorSchemeKey)) return;
  portalChanged(schemeFrom(value.variant()));
}

void PlatformAppearance::update() {
  const Brightness next =
      decidePlatformAppearance(m_options.environmentOverride, m_options.setting, m_portal);
  if (next == m_brightness) return;
  m_brightness = next;
  Q_EMIT brightnessChanged();
}

}  // namespace trevix
