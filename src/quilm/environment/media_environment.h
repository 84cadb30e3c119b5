#pragma once

// What the views of one engine know of their surroundings beyond the window: the keyboard's
// inset at the bottom, the safe-area insets of the system's own chrome, and the system
// text-input service that shows and hides the on-screen keyboard. The program installs the
// system's (SystemMediaEnvironment); tests install a plain one and move its values themselves.
// Lives on the engine's loop; borrowed by the engine's services.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QMarginsF>
#include <QtCore/QObject>

namespace trevix {

class MediaEnvironment : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(double keyboardInset READ keyboardInset NOTIFY keyboardInsetChanged)
  Q_PROPERTY(double safeAreaTop READ safeAreaTop NOTIFY safeAreaChanged)
  Q_PROPERTY(double safeAreaLeft READ safeAreaLeft NOTIFY safeAreaChanged)
  Q_PROPERTY(double safeAreaRight READ safeAreaRight NOTIFY safeAreaChanged)
  Q_PROPERTY(double safeAreaBottom READ safeAreaBottom NOTIFY safeAreaChanged)

 public:
  explicit MediaEnvironment(QObject* parent = nullptr) : QObject(parent) {}

  // The height the keyboard covers at the bottom of the view; 0 while it is hidden.
  double keyboardInset() const { return m_keyboardInset; }
  void setKeyboardInset(double inset);
  QMarginsF safeArea() const { return m_safeArea; }
  void setSafeArea(QMarginsF insets);
  double safeAreaTop() const { return m_safeArea.top(); }
  double safeAreaLeft() const { return m_safeArea.left(); }
  double safeAreaRight() const { return m_safeArea.right(); }
  double safeAreaBottom() const { return m_safeArea.bottom(); }

  // Requests to the system text-input service. This one only tells listeners.
  virtual void showKeyboard() { Q_EMIT keyboardRequested(true); }
  virtual void hideKeyboard() { Q_EMIT keyboardRequested(false); }

 Q_SIGNALS:
  void keyboardInsetChanged();
  void safeAreaChanged();
  void keyboardRequested(bool visible);

 private:
  double m_keyboardInset = 0.0;
  QMarginsF m_safeArea;
};

// The platform's: the input method's keyboard rectangle and its show and hide requests. A
// desktop without an on-screen keyboard keeps an inset of 0.
class SystemMediaEnvironment final : public MediaEnvironment {
  Q_OBJECT

 public:
  explicit SystemMediaEnvironment(QObject* parent = nullptr);

  void showKeyboard() override;
  void hideKeyboard() override;

 private:
  void followKeyboard();
};

}  // namespace trevix
