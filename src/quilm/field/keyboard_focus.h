#pragma once

// Keyboard focus across the application, as the QML singleton `KeyboardFocus`: `dismiss` takes
// the focus from the focused editor and hides the on-screen keyboard (a form's background tap);
// `request` gives an editor the focus and asks for the keyboard at once and again after each of
// the next three frames while the editor keeps it (the composer). A text field passed to either
// stands for its editor.
//
// Lifetime: one per engine, made and owned by the engine; its frame timers run on the engine's
// Clock and go with it.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>

#include <memory>
#include <vector>

class QJSEngine;
class QQmlEngine;
class QQuickItem;

namespace trevix {

class KeyboardRequestSequence;
class QuilmServices;
class Timer;

class KeyboardFocus : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit KeyboardFocus(QuilmServices& services, QObject* parent = nullptr);
  ~KeyboardFocus() override;
  static KeyboardFocus* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  // The focus of `within`'s window (none: the focused window) leaves its editor, and the
  // keyboard is asked to hide.
  Q_INVOKABLE void dismiss(QQuickItem* within = nullptr);
  // Focuses `item`, then show().
  Q_INVOKABLE void request(QQuickItem* item);
  // Asks for the keyboard now when `item` has the focus, then after each of the next three frames
  // while it keeps it.
  Q_INVOKABLE void show(QQuickItem* item);
  Q_INVOKABLE void showKeyboard();

 private:
  QuilmServices& m_services;
  std::vector<std::unique_ptr<KeyboardRequestSequence>> m_sequences;
  // After the sequences: destroyed first, so no frame callback outlives its sequence.
  std::vector<std::unique_ptr<Timer>> m_frameTimers;
};

}  // namespace trevix
