#pragma once

// The palette scopes of QML. `AppTheme { palette: ... }` provides a palette to everything below
// it; `AnimatedTheme { target: ... }` provides a palette that moves to each new target over its
// duration; any view reads the nearest one with `AppTheme.palette` (the fallback palette when
// there is none). Dependents are told only when the palette object changes.

#include "quilm/scope/scope_attached.h"
#include "quilm/theme/theme_palette.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class ThemeAnimation;

class ThemeScopeItem : public QQuickItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(trevix::ThemePalette palette READ palette NOTIFY paletteChanged)

 public:
  explicit ThemeScopeItem(QQuickItem* parent = nullptr);
  ThemePalette palette() const { return m_palette; }

 Q_SIGNALS:
  void paletteChanged();

 protected:
  void providePalette(const ThemePalette& palette);

 private:
  ThemePalette m_palette;
};

class AppThemeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(trevix::ThemePalette palette READ palette NOTIFY paletteChanged)

 public:
  explicit AppThemeAttached(QObject* attachee);
  ThemePalette palette() const { return m_palette; }

 Q_SIGNALS:
  void paletteChanged();

 protected:
  void resolve() override;

 private:
  void take(const ThemePalette& palette);
  ThemePalette m_palette;
};

class AppThemeItem : public ThemeScopeItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(AppTheme)
  QML_ATTACHED(trevix::AppThemeAttached)
  Q_PROPERTY(trevix::ThemePalette palette READ palette WRITE setPalette NOTIFY paletteChanged)

 public:
  explicit AppThemeItem(QQuickItem* parent = nullptr);
  void setPalette(const ThemePalette& palette) { providePalette(palette); }

  static AppThemeAttached* qmlAttachedProperties(QObject* object);
};

class AnimatedThemeItem : public ThemeScopeItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(AnimatedTheme)
  Q_PROPERTY(trevix::ThemePalette target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)

 public:
  explicit AnimatedThemeItem(QQuickItem* parent = nullptr);
  ~AnimatedThemeItem() override;

  ThemePalette target() const { return m_target; }
  void setTarget(const ThemePalette& target);
  int duration() const { return m_durationMs; }
  void setDuration(int milliseconds);

 Q_SIGNALS:
  void targetChanged();
  void durationChanged();

 protected:
  void componentComplete() override;

 private:
  ThemePalette m_target;
  int m_durationMs = 200;
  std::unique_ptr<ThemeAnimation> m_animation;
};

}  // namespace trevix
