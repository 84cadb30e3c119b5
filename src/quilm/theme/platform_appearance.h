#pragma once

// The platform's appearance (dark or light) for one engine. In order: the environment override
// TREVIX_RIVU_COLOR_SCHEME ("dark" or "light"), the setting given to the engine, the colour scheme
// of the desktop portal (read over D-Bus and followed while it changes), else light. Lives on the
// engine's loop; a portal that does not answer within its time-out leaves the appearance as it is.

#include "quilm/theme/app_theme_data.h"

#include <QtCore/QObject>

#include <optional>
#include <string>
#include <string_view>

class QDBusPendingCallWatcher;
class QDBusVariant;

namespace trevix {

inline constexpr const char* kColorSchemeEnvironmentVariable = "TREVIX_RIVU_COLOR_SCHEME";

// "dark" or "light" in any case, surrounded by blanks or not; anything else is no override.
std::optional<Brightness> parseColorSchemeOverride(std::string_view text);

// The portal's "org.freedesktop.appearance" "color-scheme": 1 prefers dark, 2 prefers light,
// 0 (no preference) and anything else say nothing.
std::optional<Brightness> portalColorScheme(unsigned value);

Brightness decidePlatformAppearance(std::optional<Brightness> environmentOverride,
                                    std::optional<Brightness> setting,
                                    std::optional<Brightness> portal);

class PlatformAppearance : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::optional<Brightness> environmentOverride;
    std::optional<Brightness> setting;
    bool watchPortal = true;
  };

  explicit PlatformAppearance(Options options, QObject* parent = nullptr);
  ~PlatformAppearance() override;

  Brightness brightness() const { return m_brightness; }
  void setSetting(std::optional<Brightness> setting);
  // What the portal said last (none before it answered, or without a portal).
  std::optional<Brightness> portalAppearance() const { return m_portal; }
  // For the portal's signal and tests: the portal now prefers `value`.
  void portalChanged(std::optional<Brightness> value);

 Q_SIGNALS:
  void brightnessChanged();

 private Q_SLOTS:
  void onPortalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void watchPortal();
  void onPortalRead(QDBusPendingCallWatcher* call);
  void update();

  Options m_options;
  std::optional<Brightness> m_portal;
  Brightness m_brightness = Brightness::light;
};

}  // namespace trevix
