/*
 * Wraps a shared palette pointer as a value QML can copy and read colours from. Neither
 * constructor leaves the pointer null, so the getters read through it unchecked.
 */
#pragma once

// A palette as QML sees it (the value type `themePalette`): the palette object and its colours.
// Equal only when it holds the same palette object.

#include "quilm/theme/app_theme_data.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtGui/QColor>

namespace trevix {

class ThemePalette {
  // The properties are CONSTANT because a palette's content is fixed; new colours arrive when a
  // scope hands out another ThemePalette.
  Q_GADGET
  QML_VALUE_TYPE(themePalette)
  Q_PROPERTY(bool dark READ dark CONSTANT)
  Q_PROPERTY(QColor surface READ surface CONSTANT)
  Q_PROPERTY(QColor background READ background CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
  Q_PROPERTY(QColor text READ text CONSTANT)
  Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
  Q_PROPERTY(QColor icon READ icon CONSTANT)
  Q_PROPERTY(QColor outline READ outline CONSTANT)
  Q_PROPERTY(QColor fill READ fill CONSTANT)
  Q_PROPERTY(QColor strongOutline READ strongOutline CONSTANT)
  Q_PROPERTY(QColor selection READ selection CONSTANT)

 public:
  ThemePalette() : m_data(AppThemeData::fallbackTheme()) {}
  explicit ThemePalette(AppThemeDataPtr data)
      : m_data(data ? std::move(data) : AppThemeData::fallbackTheme()) {}

  const AppThemeDataPtr& data() const { return m_data; }

  // Reads the stored mode, which keeps the start palette's value until a tween ends.
  bool dark() const { return m_data->mode == Brightness::dark; }
  QColor surface() const { return m_data->surface; }
  QColor background() const { return m_data->background; }
  QColor accent() const { return m_data->accent; }
  QColor onAccent() const { return m_data->onAccent; }
  QColor text() const { return m_data->text; }
  QColor secondaryText() const { return m_data->secondaryText; }
  QColor icon() const { return m_data->icon; }
  QColor outline() const { return m_data->outline; }
  QColor fill() const { return m_data->fill; }
  QColor strongOutline() const { return m_data->strongOutline; }
  QColor selection() const { return selectionColorOf(*m_data); }

  // Compares addresses, which is cheap and makes each newly mixed tween palette count as a change.
  friend bool operator==(const ThemePalette& a, const ThemePalette& b) {
    return a.m_data == b.m_data;
  }

 private:
  // Shared ownership keeps the palette alive for as long as a copy holds it.
  AppThemeDataPtr m_data;
};

}  // namespace trevix
