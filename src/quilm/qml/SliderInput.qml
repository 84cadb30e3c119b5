import QtQuick
import Quilm

// A slider's input and nothing to see: presses and drags anywhere on it choose a value from 0 at
// its left edge to `maximum` at its right (in `divisions` steps when given), reported through
// `onChangedAction` while it moves and `onChangeEndAction` when it is let go. It keeps no value:
// the caller sets `value` and paints the track and knob under it. Disabled, it reports nothing.
Item {
    id: root

    property real value: 0
    property real maximum: 1
    property int divisions: 0
    property var onChangedAction: null
    property var onChangeEndAction: null
    property var semanticFormatter: null
    // The value under the pointer during a drag, so each one is reported once.
    property real dragValue: NaN

    Accessible.role: Accessible.Slider
    Accessible.name: root.semanticFormatter ? root.semanticFormatter(root.value) : String(root.value)

    // Keyboard use: Tab reaches a slider that reports, Left and Right move it one step (a tenth of
    // the way without steps) and report it as a finished change.
    activeFocusOnTab: enabled && onChangedAction !== null && maximum > 0
    Keys.onLeftPressed: function(event) { event.accepted = stepBy(-1) }
    Keys.onRightPressed: function(event) { event.accepted = stepBy(1) }
    function stepBy(direction) {
        if (!root.enabled || root.maximum <= 0) return false
        const step = root.maximum / (root.divisions > 0 ? root.divisions : 10)
        const next = Math.max(0, Math.min(root.maximum, root.value + direction * step))
        if (next === root.value) return true
        if (root.onChangedAction) root.onChangedAction(next)
        if (root.onChangeEndAction) root.onChangeEndAction(next)
        return true
    }

    // Where the keyboard stands; the pointer never shows it.
    Rectangle {
        objectName: "quilm-slider-focus"
        visible: root.activeFocus
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: AppTheme.palette.accent
    }

    function report(x, end) {
        if (!root.enabled) return
        const next = ChoiceRules.sliderInputValueAt(x, root.width, root.maximum, root.divisions)
        if (next !== root.dragValue) {
            root.dragValue = next
            if (root.onChangedAction && next !== root.value) root.onChangedAction(next)
        }
        if (end) {
            if (root.onChangeEndAction) root.onChangeEndAction(next)
            root.dragValue = NaN
        }
    }

    MouseArea {
        objectName: "quilm-slider-input"
        anchors.fill: parent
        preventStealing: true
        onPressed: function (mouse) { root.report(mouse.x, false) }
        onPositionChanged: function (mouse) { if (pressed) root.report(mouse.x, false) }
        onReleased: function (mouse) { root.report(mouse.x, true) }
        onCanceled: root.dragValue = NaN
    }
}
