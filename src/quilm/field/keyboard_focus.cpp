/*
 * Moves focus to and from text editors and passes keyboard requests on to the engine's media
 * environment. A request resolves the item to its editor, focuses it and starts a sequence whose
 * repeats run on single-shot timers. Sequences and timers are kept here together, because each
 * pending timer calls back into its sequence.
 */
#include "quilm/field/keyboard_focus.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/environment/media_environment.h"
#include "quilm/field/text_field_rules.h"
#include "quilm/frame/frame_pump.h"

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>

namespace trevix {
namespace {

// A text field stands for its editor.
QQuickItem* editorOf(QQuickItem* item) {
  // An item without an "editor" property, or with a null one, stands for itself.
  if (!item) return nullptr;
  if (auto* editor = item->property("editor").value<QQuickItem*>()) return editor;
  return item;
}

bool isEditor(const QQuickItem* item) {
  return item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"));
}

}  // namespace

KeyboardFocus::KeyboardFocus(QuilmServices& services, QObject* parent)
    : QObject(parent), m_services(services) {}

KeyboardFocus::~KeyboardFocus() {
  m_frameTimers.clear();
}

KeyboardFocus* KeyboardFocus::create(QQmlEngine* engine, QJSEngine*) {
  return new KeyboardFocus(QuilmServices::of(*engine));
}

void KeyboardFocus::dismiss(QQuickItem* within) {
  QQuickWindow* window =
      within ? within->window() : qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow());
  // Only a text editor loses the focus; a focused button keeps it, yet the keyboard is still asked
  // to hide.
  if (QQuickItem* focused = window ? window->activeFocusItem() : nullptr; isEditor(focused)) {
    focused->setFocus(false);
  }
  m_services.media().hideKeyboard();
}

void KeyboardFocus::request(QQuickItem* item) {
  QQuickItem* editor = editorOf(item);
  if (!editor) return;
  editor->forceActiveFocus();
  show(editor);
}

void KeyboardFocus::show(QQuickItem* item) {
  const QPointer<QQuickItem> editor = editorOf(item);
  if (!editor) return;
  // Finished sequences go with their timers (never from inside one of them).
  std::erase_if(m_frameTimers,
                [](const std::unique_ptr<Timer>& timer) { return !timer->isActive(); });
  // A waiting timer holds a plain pointer to its sequence, so sequences are dropped only once no
  // timer is left.
  if (m_frameTimers.empty()) m_sequences.clear();
  KeyboardRequestSequence::Hooks hooks;
  // The captured QPointer turns null when the editor is deleted, which reads as lost focus and
  // ends the repeats.
  hooks.hasPrimaryFocus = [editor] { return editor && editor->hasActiveFocus(); };
  hooks.showKeyboard = [this] { showKeyboard(); };
  hooks.afterNextFrame = [this](std::function<void()> callback) {
    m_frameTimers.push_back(
        m_services.clock().singleShot(FramePump::kFrameInterval, std::move(callback)));
  };
  m_sequences.push_back(std::make_unique<KeyboardRequestSequence>(std::move(hooks)));
  m_sequences.back()->show();
}

void KeyboardFocus::showKeyboard() {
  m_services.media().showKeyboard();
}

}  // namespace trevix
