#pragma once

// The design system's services of one QML engine: its clock, frame pump, platform appearance,
// media environment (keyboard, safe areas) and the reduced-motion setting. Each engine gets its
// own (installed by the program, or made with defaults on first use) and QML reaches them as the
// singleton `Quilm`, which the engine creates per engine from what was installed on it. Owned by
// the engine; lives on its loop.

#include "quilm/theme/platform_appearance.h"
#include "quilm/theme/text_style.h"
#include "quilm/theme/theme_palette.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <memory>

class QJSEngine;
class QQmlEngine;

namespace trevix {

class Clock;
class FramePump;
class MediaEnvironment;
class MemoryImageCache;
class StringResolver;

class QuilmServices : public QObject {
  Q_OBJECT
  Q_MOC_INCLUDE("quilm/environment/media_environment.h")
  QML_NAMED_ELEMENT(Quilm)
  QML_SINGLETON
  Q_PROPERTY(bool animationsDisabled READ animationsDisabled WRITE setAnimationsDisabled NOTIFY
                 animationsDisabledChanged)
  Q_PROPERTY(bool platformDark READ platformDark NOTIFY platformAppearanceChanged)
  Q_PROPERTY(trevix::ThemePalette darkPalette READ darkPalette CONSTANT)
  Q_PROPERTY(trevix::ThemePalette lightPalette READ lightPalette CONSTANT)
  Q_PROPERTY(trevix::ThemePalette fallbackPalette READ darkPalette CONSTANT)
  Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)
  Q_PROPERTY(trevix::MediaEnvironment* media READ mediaObject CONSTANT)
  // The lines a long text shows while collapsed, and the thinking dots' cycle in milliseconds.
  Q_PROPERTY(int collapsedMaxLines READ collapsedMaxLines CONSTANT)
  Q_PROPERTY(int thinkingCycle READ thinkingCycle CONSTANT)

 public:
  struct Options {
    // Borrowed; without one the services keep a system clock of their own.
    Clock* clock = nullptr;
    // Borrowed; without one the services follow the system's input method.
    MediaEnvironment* media = nullptr;
    PlatformAppearance::Options appearance;
    // The platform's request for no animations, for this engine.
    bool animationsDisabled = false;
    // The engine's text resolver, which the application frame installs; none: the default one.
    std::shared_ptr<const StringResolver> resolver;
  };

  // The environment's part of the options: the colour-scheme override.
  static Options optionsFromEnvironment();

  // Makes the engine's services (replacing none: the first install wins) and adds the design
  // system's QML modules to the engine's import paths.
  static QuilmServices& install(QQmlEngine& engine, Options options);
  // The engine's services; defaults are installed when there are none yet.
  static QuilmServices& of(QQmlEngine& engine);
  // The singleton factory of QML.
  static QuilmServices* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  ~QuilmServices() override;

  Clock& clock() const { return *m_clock; }
  FramePump& framePump() const { return *m_framePump; }
  MediaEnvironment& media() const { return *m_media; }
  MediaEnvironment* mediaObject() const { return m_media; }
  PlatformAppearance& appearance() const { return *m_appearance; }
  const std::shared_ptr<const StringResolver>& resolver() const { return m_resolver; }
  // The images that QML shows as "image://quilm-memory/<id>".
  const std::shared_ptr<MemoryImageCache>& memoryImages() const { return m_memoryImages; }

  bool animationsDisabled() const { return m_animationsDisabled; }
  void setAnimationsDisabled(bool disabled);
  bool platformDark() const { return m_appearance->brightness() == Brightness::dark; }
  ThemePalette darkPalette() const { return ThemePalette(AppThemeData::dark()); }
  ThemePalette lightPalette() const { return ThemePalette(AppThemeData::light()); }

  // The palette for a theme mode (ThemeMode.System, .Light or .Dark) under the platform's
  // appearance now; bind `platformDark` alongside to follow it.
  Q_INVOKABLE trevix::ThemePalette resolvePalette(int themeMode) const;
  Q_INVOKABLE trevix::TextStyle bodyStyle(const trevix::ThemePalette& palette,
                                          const QColor& color = QColor()) const;
  Q_INVOKABLE trevix::TextStyle titleStyle(const trevix::ThemePalette& palette,
                                           const QColor& color = QColor()) const;
  // A style that sets what is given (a size or weight of 0, an invalid colour: inherited).
  Q_INVOKABLE trevix::TextStyle textStyle(double fontSize, int fontWeight,
                                          const QColor& color = QColor()) const;
  // The Material bridge's values under a palette (see MaterialSurfaceTheme).
  Q_INVOKABLE QVariantMap materialSurface(const trevix::ThemePalette& palette) const;
  // The text a view shows for `value` at `item`: a text as it is, a StringValue resolved where
  // the item stands, nothing as the empty text.
  Q_INVOKABLE QString textOf(const QVariant& value, QObject* item) const;
  // The look of a button (see ButtonLook); a negative heightMax is none.
  Q_INVOKABLE QVariantMap buttonLook(const trevix::ThemePalette& palette, int variant, int size,
                                     bool roundEdges, bool textOnly, bool onPrimaryOutlined,
                                     bool onPrimaryFilled, double heightMax) const;
  // The image source of an asset tinted with a colour.
  Q_INVOKABLE QString tintedImage(const QUrl& asset, const QColor& color) const;
  QString iconFontFamily() const;
  static int collapsedMaxLines();
  static int thinkingCycle();
  // Whether a text in this font needs more than `maxLines` lines at `width`.
  Q_INVOKABLE bool textOverflows(const QString& text, double fontSize, int fontWeight, double width,
                                 int maxLines) const;
  // {opacity, lift} of a thinking dot at cycle position `t`.
  Q_INVOKABLE QVariantMap thinkingDot(double t, int index) const;
  // {start, end} of an edge fade, or null when there is none.
  Q_INVOKABLE QVariant edgeFadeStops(double startExtent, double endExtent, double height) const;
  // The same palette with another accent; every other field kept.
  Q_INVOKABLE trevix::ThemePalette withAccent(const trevix::ThemePalette& palette,
                                              const QColor& accent) const;

 Q_SIGNALS:
  void animationsDisabledChanged();
  void platformAppearanceChanged();

 private:
  QuilmServices(QQmlEngine& engine, Options options);

  std::unique_ptr<Clock> m_ownClock;
  Clock* m_clock;
  std::unique_ptr<FramePump> m_framePump;
  std::shared_ptr<MemoryImageCache> m_memoryImages;
  std::shared_ptr<const StringResolver> m_resolver;
  PlatformAppearance* m_appearance;
  MediaEnvironment* m_media;
  bool m_animationsDisabled;
};

// The theme modes of the application frame, for QML: ThemeMode.System, .Light, .Dark.
namespace ThemeModes {
Q_NAMESPACE
QML_NAMED_ELEMENT(ThemeMode)
enum Mode { System = 0, Light = 1, Dark = 2 };
Q_ENUM_NS(Mode)
}  // namespace ThemeModes

}  // namespace trevix
