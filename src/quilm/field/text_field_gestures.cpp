/*
 * Watches the pointer events of its child items and the focus of its editor, and turns them into
 * calls to the sheet's coordinator and the keyboard. A press is registered with the coordinator
 * and, when swiping is enabled, with the swipe tracker; moves may complete the swipe, and an end
 * or cancel closes both. Focus that arrives starts the keyboard sequence one frame later, on
 * timers of the services' clock. The services and the sequence are set up in componentComplete(),
 * so the code that uses them checks for null.
 */
#include "quilm/field/text_field_gestures.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/environment/media_environment.h"
#include "quilm/field/text_field_rules.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/sheet/flickable_scroll_position.h"
#include "quilm/sheet/modal_sheet_drag_effect.h"
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"
#include "quilm/sheet/observed_pointer.h"

#include <QtQml/QQmlEngine>

#include <algorithm>

namespace trevix {

TextFieldGestures::TextFieldGestures(QQuickItem* parent)
    : QQuickItem(parent), m_swipe(std::make_unique<KeyboardSwipeTracker>()) {
  // Without this flag Qt does not call childMouseEventFilter() for the children's events.
  setFiltersChildMouseEvents(true);
}

TextFieldGestures::~TextFieldGestures() {
  m_frameTimers.clear();
  // A press still registered when the item goes away is ended here, since no release will reach
  // this item any more.
  if (m_coordinatedPointer) {
    if (ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this)) {
      coordinator->end(*m_coordinatedPointer);
    }
  }
}

void TextFieldGestures::componentComplete() {
  QQuickItem::componentComplete();
  // An item that was not made by a QML engine has none; the services then stay null, and keyboard
  // calls and frame callbacks are skipped.
  if (QQmlEngine* engine = qmlEngine(this)) m_services = &QuilmServices::of(*engine);
  KeyboardRequestSequence::Hooks hooks;
  hooks.hasPrimaryFocus = [this] { return editorFocused(); };
  hooks.showKeyboard = [this] {
    if (m_services) m_services->media().showKeyboard();
  };
  hooks.afterNextFrame = [this](std::function<void()> callback) {
    afterNextFrame(std::move(callback));
  };
  m_keyboardRequests = std::make_unique<KeyboardRequestSequence>(std::move(hooks));
}

void TextFieldGestures::setEditor(QQuickItem* editor) {
  if (m_editor == editor) return;
  // The old editor must stop reporting first, or its focus changes would still run focusChanged()
  // for the new one.
  disconnect(m_focusConnection);
  m_editor = editor;
  if (editor) {
    m_focusConnection =
        connect(editor, &QQuickItem::activeFocusChanged, this, &TextFieldGestures::focusChanged);
  }
  Q_EMIT editorChanged();
}

void TextFieldGestures::setFlickable(QQuickItem* flickable) {
  if (m_flickable == flickable) return;
  m_flickable = flickable;
  m_position = flickable ? std::make_shared<FlickableScrollPosition>(flickable) : nullptr;
  Q_EMIT flickableChanged();
}

void TextFieldGestures::setSwipeToDismiss(bool enabled) {
  if (m_swipeToDismiss == enabled) return;
  m_swipeToDismiss = enabled;
  Q_EMIT swipeToDismissChanged();
}

void TextFieldGestures::setReadOnly(bool readOnly) {
  if (m_readOnly == readOnly) return;
  m_readOnly = readOnly;
  Q_EMIT readOnlyChanged();
}

bool TextFieldGestures::childMouseEventFilter(QQuickItem*, QEvent* event) {
  forEachObservedPointer(event, [this](const ObservedPointer& pointer) { observe(pointer); });
  return false;  // observed, never taken
}

void TextFieldGestures::observe(const ObservedPointer& pointer) {
  const int id = pointer.id;
  const QPointF scenePosition = pointer.scenePosition;
  const Instant now = m_services ? m_services->clock().now() : Instant();
  ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this);
  switch (pointer.phase) {
    case ObservedPointerPhase::down:
      // A press offered again to another child carries the same time stamp. A new press of the
      // same pointer registers again, also when the release of the last one went elsewhere (a
      // scroll view above took the pointer over).
      if (coordinator && (m_coordinatedPointer != id || m_pressTimestamp != pointer.timestamp)) {
        m_coordinatedPointer = id;
        m_pressTimestamp = pointer.timestamp;
        coordinator->begin(id, m_position);
      }
      if (m_swipeToDismiss) {
        m_swipe->pointerDown({.pointer = id,
                              .position = scenePosition,
                              .time = now,
                              .touch = pointer.touch,
                              .atTop = atTop(),
                              .hasSelection = hasSelection()});
      }
      break;
    case ObservedPointerPhase::move:
      // The tracker returns true at most once per press, so further moves of the same swipe do not
      // dismiss again.
      if (m_swipeToDismiss && m_swipe->pointerMove(id, scenePosition, now, hasSelection())) {
        dismissKeyboard();
      }
      break;
    case ObservedPointerPhase::end:
    case ObservedPointerPhase::cancel:
      // Only the registered pointer is ended, and the reset makes a release that is offered twice
      // end it once.
      if (m_coordinatedPointer == id) {
        m_coordinatedPointer.reset();
        if (coordinator) coordinator->end(id);
      }
      // A release starts the tracker's quiet period and a cancel does not. Both are passed on even
      // with swiping disabled, so the last release time is current when it is enabled.
      if (pointer.phase == ObservedPointerPhase::cancel) {
        m_swipe->pointerCancel(id);
      } else {
        m_swipe->pointerUp(id, now);
      }
      break;
  }
}

bool TextFieldGestures::editorFocused() const {
  return m_editor && m_editor->hasActiveFocus();
}

bool TextFieldGestures::atTop() const {
  if (!m_flickable) return true;
  // The top rests above the origin by the margin: with originY 0 and topMargin 8 it is contentY
  // -8, and contentY 0 is already scrolled.
  return m_flickable->property("contentY").toDouble() <=
         m_flickable->property("originY").toDouble() -
             m_flickable->property("topMargin").toDouble();
}

bool TextFieldGestures::hasSelection() const {
  if (!m_editor) return false;
  return m_editor->property("selectionStart").toInt() != m_editor->property("selectionEnd").toInt();
}

void TextFieldGestures::dismissKeyboard() {
  if (m_editor && m_editor->hasActiveFocus()) m_editor->setFocus(false);
  if (m_services) m_services->media().hideKeyboard();
}

void TextFieldGestures::focusChanged() {
  // Also runs when the focus leaves, which the first test drops. Focus that arrives before
  // componentComplete() asks for nothing, as there is no sequence yet.
  if (!editorFocused() || !isEnabled() || m_readOnly || !m_keyboardRequests) return;
  // Drop the timers that already fired (never from inside one of them).
  std::erase_if(m_frameTimers,
                [](const std::unique_ptr<Timer>& timer) { return !timer->isActive(); });
  // At the end of this frame, if the focus stayed.
  afterNextFrame([this] {
    if (editorFocused() && m_keyboardRequests) m_keyboardRequests->show();
  });
}

void TextFieldGestures::afterNextFrame(std::function<void()> callback) {
  if (!m_services) return;
  // Fired timers stay in the list until the next focus arrival, because this may be called from
  // the callback of one of them.
  m_frameTimers.push_back(
      m_services->clock().singleShot(FramePump::kFrameInterval, std::move(callback)));
}

}  // namespace trevix
