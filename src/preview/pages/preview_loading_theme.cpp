/*
 * Computes the ten loading colours as pairs of name and hex text and gives them out in the forms
 * preview pages take. The JSON and the CSS declarations start from colors(), and the install
 * script and the link carry that JSON, so the forms agree for the same theme and accent.
 */
#include "preview/pages/preview_loading_theme.h"

#include "base/value.h"
#include "preview/pages/page_text.h"
#include "quilm/loader/orbital_loader_palette.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <cstdio>

namespace trevix {

PreviewLoadingTheme::Colors PreviewLoadingTheme::colors(const AppThemeData& theme,
                                                        std::optional<QColor> accent) {
  const OrbitalLoaderColors loader = orbitalLoaderColors(theme, accent);
  // PreviewLoadingDocument::themeScript() lists the same names and refuses a theme that lacks one,
  // so change both together.
  return {
      {"background", hex(theme.background)},
      {"foreground", hex(theme.text)},
      {"secondary", hex(secondary(theme))},
      {"accent", hex(loader.base)},
      {"middle", hex(loader.middle)},
      {"inner", hex(loader.inner)},
      {"core", hex(loader.core)},
      {"track", hex(loader.track)},
      {"glow", hex(loader.glow)},
      {"surface", hex(theme.surface)},
  };
}

std::string PreviewLoadingTheme::json(const AppThemeData& theme, std::optional<QColor> accent) {
  Value object = Value::object();
  for (const auto& [name, color] : colors(theme, accent)) object[name] = color;
  return object.dump();
}

QColor PreviewLoadingTheme::secondary(const AppThemeData& theme) {
  // A channel of 255 in the background and 0 in the text comes to between 76 and 77.
  return lerpColor(theme.background, theme.text, 0.7);
}

std::string PreviewLoadingTheme::hex(const QColor& color) {
  // Room for seven characters and the ending zero: 255, 128, 0 gives "#ff8000". Alpha is dropped.
  char digits[8];
  std::snprintf(digits, sizeof digits, "#%02x%02x%02x", color.red(), color.green(), color.blue());
  return digits;
}

std::string PreviewLoadingTheme::variables(const AppThemeData& theme) {
  std::string declarations;
  for (const auto& [name, color] : colors(theme)) {
    declarations += "--trevix-preview-" + name + ":" + color + ";";
  }
  return declarations;
}

std::string PreviewLoadingTheme::install(const AppThemeData& theme, std::optional<QColor> accent,
                                         bool restore) {
  std::string script = "(function(){var value=" + page_text::scriptJson(json(theme, accent)) + ";";
  if (restore) {
    // A theme handed over with the page wins over the application's; a parse error keeps the
    // application's colours.
    script +=
        "try{var supplied=new URL(location.href).searchParams.get(\"trevixPreviewTheme\");"
        "var parsed=supplied?JSON.parse(supplied):null;"
        "if(!parsed){var saved=window.sessionStorage.getItem(\"trevixPreviewTheme\");"
        "parsed=saved?JSON.parse(saved):null;}"
        "if(parsed)value=parsed;}catch(error){}";
  }
  // Works in either order: if the theme script has already run, its function applies the value
  // now; otherwise that script finds the value on window when it runs.
  script +=
      "window.trevixPreviewLoadingTheme=value;"
      "if(typeof window.trevixApplyPreviewTheme===\"function\")"
      "window.trevixApplyPreviewTheme(window.trevixPreviewLoadingTheme);})();";
  return script;
}

std::string PreviewLoadingTheme::url(const std::string& link, const AppThemeData& theme,
                                     std::optional<QColor> accent) {
  QUrl url(QString::fromStdString(link));
  QStringList kept;
  const QString name = QStringLiteral("trevixPreviewTheme");
  // The query is handled in its encoded form so that other parameters keep their spelling, while
  // each name is decoded so that an escaped one is also recognised. From
  // "a=1&trevixPreviewTheme=x&b=2" the parts "a=1" and "b=2" stay, and the new value goes last.
  for (const QString& item :
       url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const QString key = item.section(QLatin1Char('='), 0, 0);
    if (QUrl::fromPercentEncoding(key.toUtf8()) != name) kept.append(item);
  }
  kept.append(
      name + QLatin1Char('=') +
      QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(json(theme, accent)))));
  url.setQuery(kept.join(QLatin1Char('&')), QUrl::StrictMode);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

AppThemeDataPtr PreviewLoadingTheme::actions(const AppThemeDataPtr& theme,
                                             std::optional<QColor> accent) {
  if (!accent) return theme;
  // Works on a copy, because other holders of the pointer see the same theme.
  auto copy = std::make_shared<AppThemeData>(*theme);
  copy->accent = *accent;
  // At a luminance of 0.179 the contrast ratios to black (0.229/0.05) and to white (1.05/0.229)
  // are both about 4.6; above it black contrasts more.
  copy->onAccent = relativeLuminance(*accent) > 0.179 ? QColor(Qt::black) : QColor(Qt::white);
  return copy;
}

}  // namespace trevix
