/*
 * Holds the services that one QML engine's views share, such as the clock, frame pump, media
 * environment, image cache and platform appearance, and answers their calls for palettes, text
 * styles and looks. The instance is a named direct child of its engine, and install(), of() and
 * create() all find it through that name, so an engine gets one. Install with custom options must
 * come before the first of() or create(), which otherwise install with options from the
 * environment. Most remaining methods unpack a palette or QML integers, call a free function and
 * return its result in a form QML can read.
 */
#include "quilm/engine/quilm_services.h"

#include "base/clock.h"
#include "quilm/environment/media_environment.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/image/async_memory_image.h"
#include "quilm/image/tinted_image_provider.h"
#include "quilm/layout/edge_fade.h"
#include "quilm/press/button_style.h"
#include "quilm/press/press_enums.h"
#include "quilm/reveal/expandable_text_layout.h"
#include "quilm/reveal/thinking_indicator.h"
#include "quilm/scope/string_resolver_scope_item.h"
#include "quilm/text/string_resolver.h"
#include "quilm/theme/material_surface_theme.h"

#include <QtGui/QFontDatabase>
#include <QtQml/QQmlEngine>

#include <utility>

namespace trevix {

namespace {

// The constructor sets this object name and findInstalled searches for it; both must use the same
// one, or each lookup would install another instance.
constexpr auto kServicesName = "quilm-services";
// The icon font is compiled into the program's resources.
constexpr auto kIconFontResource = ":/quilm/fonts/MaterialIcons-Regular.ttf";
constexpr auto kIconFontFamily = "Material Icons";

void loadIconFont() {
  // The font database is the toolkit's, shared by every engine: add the font once.
  if (QFontDatabase::families().contains(QString::fromLatin1(kIconFontFamily))) return;
  QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontResource));
}

// Integers other than the Light and Dark values fall back to following the system.
AppThemeMode themeModeOf(int mode) {
  switch (mode) {
    case ThemeModes::Light:
      return AppThemeMode::light;
    case ThemeModes::Dark:
      return AppThemeMode::dark;
    default:
      return AppThemeMode::system;
  }
}

// Searching direct children is enough because the constructor makes the engine the parent.
QuilmServices* findInstalled(QQmlEngine& engine) {
  return engine.findChild<QuilmServices*>(QString::fromLatin1(kServicesName),
                                          Qt::FindDirectChildrenOnly);
}

}  // namespace

QuilmServices::Options QuilmServices::optionsFromEnvironment() {
  Options options;
  // An unset variable reads as an empty byte array, so the parser then gets an empty view.
  const QByteArray scheme = qgetenv(kColorSchemeEnvironmentVariable);
  options.appearance.environmentOverride =
      parseColorSchemeOverride(std::string_view(scheme.constData(), scheme.size()));
  return options;
}

// The first installation wins: a later call returns the existing instance and drops its options.
QuilmServices& QuilmServices::install(QQmlEngine& engine, Options options) {
  if (QuilmServices* installed = findInstalled(engine)) return *installed;
  // The design system's modules are compiled into the program's resources.
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine takes ownership of the providers added to it, so neither is deleted here.
  engine.addImageProvider(QString::fromLatin1(kTintedImageProviderId), new TintedImageProvider);
  loadIconFont();
  auto* services = new QuilmServices(engine, std::move(options));
  // Added after the services exist because this provider works on their image cache.
  engine.addImageProvider(QString::fromLatin1(kMemoryImageProviderId),
                          new MemoryImageProvider(services->m_memoryImages, services));
  return *services;
}

// Installs on first use, so callers such as ClockLoop need not know whether the program has set
// the services up.
QuilmServices& QuilmServices::of(QQmlEngine& engine) {
  if (QuilmServices* installed = findInstalled(engine)) return *installed;
  return install(engine, optionsFromEnvironment());
}

// The factory QML calls for the singleton; it hands out the engine's existing instance, so C++ and
// QML share the same state.
QuilmServices* QuilmServices::create(QQmlEngine* engine, QJSEngine*) {
  QuilmServices& services = of(*engine);
  // The engine owns its services as a child; QML must not delete them with the singleton.
  QJSEngine::setObjectOwnership(&services, QJSEngine::CppOwnership);
  return &services;
}

// The order in the body matters: the clock is chosen first because the frame pump is built on it.
QuilmServices::QuilmServices(QQmlEngine& engine, Options options)
    : QObject(&engine),
      m_resolver(std::move(options.resolver)),
      m_animationsDisabled(options.animationsDisabled) {
  setObjectName(QString::fromLatin1(kServicesName));
  // A clock passed in is used without being taken into m_ownClock, so its owner must keep it alive
  // as long as the services; the fallback system clock is owned here.
  if (options.clock) {
    m_clock = options.clock;
  } else {
    m_ownClock = std::make_unique<SystemClock>();
    m_clock = m_ownClock.get();
  }
  m_framePump = std::make_unique<FramePump>(*m_clock);
  // The default media environment is a child of the services and goes away with them; one passed
  // in is not reparented.
  m_media = options.media ? options.media : new SystemMediaEnvironment(this);
  m_memoryImages = MemoryImageCache::create();
  m_appearance = new PlatformAppearance(std::move(options.appearance), this);
  // Passes on changes of the platform's brightness, which resolvePalette reads, so that palettes
  // resolved earlier can be resolved again.
  connect(m_appearance, &PlatformAppearance::brightnessChanged, this,
          &QuilmServices::platformAppearanceChanged);
}

QuilmServices::~QuilmServices() = default;

void QuilmServices::setAnimationsDisabled(bool disabled) {
  if (disabled == m_animationsDisabled) return;
  m_animationsDisabled = disabled;
  Q_EMIT animationsDisabledChanged();
}

// The palette reflects the platform brightness at the time of the call and does not change
// afterwards.
ThemePalette QuilmServices::resolvePalette(int themeMode) const {
  return ThemePalette(resolveAppTheme(themeModeOf(themeMode), m_appearance->brightness()));
}

TextStyle QuilmServices::bodyStyle(const ThemePalette& palette, const QColor& color) const {
  // An invalid colour means "none given" and becomes an empty optional, so the style function
  // picks the colour; titleStyle does the same.
  return bodyTextStyle(*palette.data(),
                       color.isValid() ? std::optional<QColor>(color) : std::nullopt);
}

TextStyle QuilmServices::titleStyle(const ThemePalette& palette, const QColor& color) const {
  return titleTextStyle(*palette.data(),
                        color.isValid() ? std::optional<QColor>(color) : std::nullopt);
}

TextStyle QuilmServices::textStyle(double fontSize, int fontWeight, const QColor& color) const {
  // Unlike bodyStyle and titleStyle, this passes the colour on as it is, even when invalid.
  return TextStyle(color, fontSize, fontWeight);
}

// Flattens the theme into a map under fixed names that QML looks up as strings; the brightness is
// reduced to the flag "dark".
QVariantMap QuilmServices::materialSurface(const ThemePalette& palette) const {
  const MaterialSurfaceTheme t = materialSurfaceTheme(*palette.data());
  return {
      {QStringLiteral("dark"), t.brightness == Brightness::dark},
      {QStringLiteral("primary"), t.primary},
      {QStringLiteral("onPrimary"), t.onPrimary},
      {QStringLiteral("surface"), t.surface},
      {QStringLiteral("onSurface"), t.onSurface},
      {QStringLiteral("outline"), t.outline},
      {QStringLiteral("scaffoldBackground"), t.scaffoldBackground},
      {QStringLiteral("canvas"), t.canvas},
      {QStringLiteral("dialogBackground"), t.dialogBackground},
      {QStringLiteral("dialogRadius"), t.dialogRadius},
      {QStringLiteral("inputLabel"), t.inputLabel},
      {QStringLiteral("inputHint"), t.inputHint},
      {QStringLiteral("inputFill"), t.inputFill},
      {QStringLiteral("inputBorder"), t.inputBorder},
      {QStringLiteral("inputBorderRadius"), t.inputBorderRadius},
      {QStringLiteral("inputBorderWidth"), t.inputBorderWidth},
      {QStringLiteral("inputFocusedBorder"), t.inputFocusedBorder},
      {QStringLiteral("inputFocusedBorderWidth"), t.inputFocusedBorderWidth},
      {QStringLiteral("cursor"), t.cursor},
      {QStringLiteral("selection"), t.selection},
      {QStringLiteral("selectionHandle"), t.selectionHandle},
  };
}

ThemePalette QuilmServices::withAccent(const ThemePalette& palette, const QColor& accent) const {
  // Works on a copy, so the palette passed in and others that share its data keep their accent.
  AppThemeData next = *palette.data();
  next.accent = accent;
  return ThemePalette(std::make_shared<const AppThemeData>(next));
}

QString QuilmServices::textOf(const QVariant& value, QObject* item) const {
  // The item tells the resolver scope where in the tree the text is wanted.
  return StringResolverScopeItem::textAt(value, item);
}

// The variant and size arrive as plain integers, and values outside the known ones do not fail:
// another variant gives a filled button, another size a large one.
QVariantMap QuilmServices::buttonLook(const ThemePalette& palette, int variant, int size,
                                      bool roundEdges, bool textOnly, bool onPrimaryOutlined,
                                      bool onPrimaryFilled, double heightMax) const {
  const ButtonStyleFlags flags{.roundEdges = roundEdges,
                               .textOnly = textOnly,
                               .onPrimaryOutlined = onPrimaryOutlined,
                               .onPrimaryFilled = onPrimaryFilled};
  const auto buttonSize = size == ButtonSizes::Small    ? ButtonSize::small
                          : size == ButtonSizes::Medium ? ButtonSize::medium
                                                        : ButtonSize::large;
  // A negative heightMax means no limit; 0 is passed on as a real limit of 0. The trevix:: prefix
  // reaches the free function instead of this method.
  const ButtonLook look = trevix::buttonLook(
      *palette.data(),
      variant == ButtonVariants::Outlined ? ButtonVariant::outlined : ButtonVariant::filled,
      buttonSize, flags, heightMax < 0 ? std::nullopt : std::optional<double>(heightMax));
  return {
      {QStringLiteral("height"), look.height},
      {QStringLiteral("fontSize"), look.fontSize},
      {QStringLiteral("fontWeight"), look.fontWeight},
      {QStringLiteral("cornerRadius"), look.cornerRadius},
      {QStringLiteral("borderWidth"), look.borderWidth},
      {QStringLiteral("horizontalPadding"), look.horizontalPadding},
      {QStringLiteral("background"), look.background},
      {QStringLiteral("foreground"), look.foreground},
      {QStringLiteral("border"), look.border},
  };
}

QString QuilmServices::tintedImage(const QUrl& asset, const QColor& color) const {
  return tintedImageSource(asset, color);
}

QString QuilmServices::iconFontFamily() const {
  return QString::fromLatin1(kIconFontFamily);
}

bool QuilmServices::textOverflows(const QString& text, double fontSize, int fontWeight,
                                  double width, int maxLines) const {
  QFont font;
  // The pixel size is a whole number, so 13.9 becomes 13. A size or weight of 0 or less leaves the
  // default font's own.
  if (fontSize > 0) font.setPixelSize(static_cast<int>(fontSize));
  if (fontWeight > 0) font.setWeight(static_cast<QFont::Weight>(fontWeight));
  return trevix::textOverflows(text, font, width, maxLines);
}

int QuilmServices::collapsedMaxLines() {
  return kCollapsedMaxLines;
}

int QuilmServices::thinkingCycle() {
  // QML gets the cycle as a plain number of milliseconds, cut to whole ones by the cast.
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kThinkingCycle).count());
}

QVariantMap QuilmServices::thinkingDot(double t, int index) const {
  const ThinkingDot dot = trevix::thinkingDot(t, index);
  return {{QStringLiteral("opacity"), dot.opacity}, {QStringLiteral("lift"), dot.lift}};
}

QVariant QuilmServices::edgeFadeStops(double startExtent, double endExtent, double height) const {
  const auto stops = trevix::edgeFadeStops(startExtent, endExtent, height);
  // No stops means no fade to draw; the invalid QVariant reaches QML as undefined, so a view must
  // check for it before reading start or end.
  if (!stops) return {};
  return QVariantMap{{QStringLiteral("start"), stops->start}, {QStringLiteral("end"), stops->end}};
}

}  // namespace trevix
