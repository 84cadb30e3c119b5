/*
 * Keeps the keyboard inset and safe-area margins that views bind to, signals only real changes,
 * and in the system variant recomputes the inset whenever Qt's input method reports a new
 * rectangle or visibility.
 */
#include "quilm/environment/media_environment.h"

#include <QtCore/QRectF>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethod>

#include <algorithm>

namespace trevix {

void MediaEnvironment::setKeyboardInset(double inset) {
  // Clamped before the comparison, so -5 over a stored 0 emits nothing.
  inset = std::max(0.0, inset);
  if (inset == m_keyboardInset) return;
  m_keyboardInset = inset;
  Q_EMIT keyboardInsetChanged();
}

void MediaEnvironment::setSafeArea(QMarginsF insets) {
  if (insets == m_safeArea) return;
  m_safeArea = insets;
  Q_EMIT safeAreaChanged();
}

SystemMediaEnvironment::SystemMediaEnvironment(QObject* parent) : MediaEnvironment(parent) {
  if (QInputMethod* input = QGuiApplication::inputMethod()) {
    connect(input, &QInputMethod::keyboardRectangleChanged, this,
            &SystemMediaEnvironment::followKeyboard);
    connect(input, &QInputMethod::visibleChanged, this, &SystemMediaEnvironment::followKeyboard);
  }
  // The signals report later changes only, so a keyboard already open is read here.
  followKeyboard();
}

void SystemMediaEnvironment::showKeyboard() {
  if (QInputMethod* input = QGuiApplication::inputMethod()) input->show();
  MediaEnvironment::showKeyboard();
}

void SystemMediaEnvironment::hideKeyboard() {
  if (QInputMethod* input = QGuiApplication::inputMethod()) input->hide();
  MediaEnvironment::hideKeyboard();
}

void SystemMediaEnvironment::followKeyboard() {
  const QInputMethod* input = QGuiApplication::inputMethod();
  // Visibility decides first: a hidden keyboard counts as 0 whatever its rectangle says.
  setKeyboardInset(input && input->isVisible() ? input->keyboardRectangle().height() : 0.0);
}

}  // namespace trevix
