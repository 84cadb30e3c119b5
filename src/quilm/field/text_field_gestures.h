#pragma once

// The pointer and focus side of a text field, around its editor: it registers pointers with the
// sheet's scroll coordinator (inside a sheet; a multi-line field with its scroll position, so the
// sheet leaves a pull over text scrolled away from its top to the text), dismisses the keyboard
// on a quick downward swipe when asked to, and asks for the keyboard when focus arrives, again
// over the next three frames. It observes pointers without taking them from the editor.
//
// Lifetime: a QML item on the engine's loop; its frame timers run on the engine's Clock and go
// with it.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class FlickableScrollPosition;
class KeyboardRequestSequence;
class KeyboardSwipeTracker;
class QuilmServices;
class Timer;
struct ObservedPointer;

class TextFieldGestures : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* editor READ editor WRITE setEditor NOTIFY editorChanged)
  // A multi-line field's Flickable; none for a single line.
  Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
  Q_PROPERTY(
      bool swipeToDismiss READ swipeToDismiss WRITE setSwipeToDismiss NOTIFY swipeToDismissChanged)
  Q_PROPERTY(bool readOnly READ readOnly WRITE setReadOnly NOTIFY readOnlyChanged)

 public:
  explicit TextFieldGestures(QQuickItem* parent = nullptr);
  ~TextFieldGestures() override;

  QQuickItem* editor() const { return m_editor; }
  void setEditor(QQuickItem* editor);
  QQuickItem* flickable() const { return m_flickable; }
  void setFlickable(QQuickItem* flickable);
  bool swipeToDismiss() const { return m_swipeToDismiss; }
  void setSwipeToDismiss(bool enabled);
  bool readOnly() const { return m_readOnly; }
  void setReadOnly(bool readOnly);

 Q_SIGNALS:
  void editorChanged();
  void flickableChanged();
  void swipeToDismissChanged();
  void readOnlyChanged();

 protected:
  void componentComplete() override;
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

 private:
  void observe(const ObservedPointer& pointer);
  void focusChanged();
  bool editorFocused() const;
  bool atTop() const;
  bool hasSelection() const;
  void dismissKeyboard();
  void afterNextFrame(std::function<void()> callback);

  QPointer<QQuickItem> m_editor;
  QPointer<QQuickItem> m_flickable;
  std::shared_ptr<FlickableScrollPosition> m_position;
  bool m_swipeToDismiss = false;
  bool m_readOnly = false;
  QuilmServices* m_services = nullptr;
  std::unique_ptr<KeyboardSwipeTracker> m_swipe;
  std::optional<int> m_coordinatedPointer;
  quint64 m_pressTimestamp = 0;
  QMetaObject::Connection m_focusConnection;
  std::unique_ptr<KeyboardRequestSequence> m_keyboardRequests;
  // After the sequence: destroyed first, so no frame callback outlives it.
  std::vector<std::unique_ptr<Timer>> m_frameTimers;
};

}  // namespace trevix
