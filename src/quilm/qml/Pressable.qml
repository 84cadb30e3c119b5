import QtQuick
import Quilm

// Every tappable thing: shows a pressed look for at least `minimumPressedDuration` (fade, scale or
// nothing) and runs `action` at the tap, `longPressAction` at a long press (recognised only when
// given) and `pressedChangedAction(pressed)` when the pressed look starts and ends. Disabled, it
// shows its content at half opacity and takes no pointer.
Item {
    id: root

    default property alias content: body.data
    property var action: null
    property var longPressAction: null
    property var pressedChangedAction: null
    property int animation: PressableAnimation.Fade
    property real pressedScale: animation === PressableAnimation.PopOut ? 1.2 : 0.95
    property int minimumPressedDuration: 0
    property int pressDuration: 0
    property int releaseDuration: 0
    readonly property bool pressed: area.pressed

    implicitWidth: body.childrenRect.width
    implicitHeight: body.childrenRect.height

    // Keyboard use: Tab reaches every pressable that can act, Space or Return acts.
    activeFocusOnTab: enabled && action !== null
    Keys.onSpacePressed: function(event) { runFromKeyboard(event) }
    Keys.onReturnPressed: function(event) { runFromKeyboard(event) }
    Keys.onEnterPressed: function(event) { runFromKeyboard(event) }
    function runFromKeyboard(event) {
        event.accepted = enabled && action !== null
        if (event.accepted) action()
    }

    Item {
        id: body
        anchors.fill: parent
        opacity: root.enabled ? 1 : 0.5
        transformOrigin: Item.Center
    }

    // Where the keyboard stands; the pointer never shows it.
    Rectangle {
        objectName: "quilm-pressable-focus"
        visible: root.activeFocus
        anchors.fill: parent
        anchors.margins: -3
        radius: Math.min(height / 2, 19)
        color: "transparent"
        border.width: 2
        border.color: AppTheme.palette.accent
        z: 1
    }

    PressableArea {
        id: area
        objectName: "quilm-pressable-area"
        anchors.fill: parent
        minimumPressedDuration: root.minimumPressedDuration
        longPressEnabled: root.longPressAction !== null
        onTapped: if (root.action) root.action()
        onLongPressed: if (root.longPressAction) root.longPressAction()
        onPressedLookChanged: function (pressed) {
            if (root.pressedChangedAction) root.pressedChangedAction(pressed)
        }
        onPressedChanged: root.showPressed(pressed)
    }

    NumberAnimation {
        id: look
        target: body
        easing.type: Easing.Linear
    }

    // Towards the pressed look over pressDuration, back over releaseDuration; a fade of zero jumps,
    // a scale of zero still takes 100 ms.
    function showPressed(pressed) {
        if (!enabled || animation === PressableAnimation.None) return
        const fade = animation === PressableAnimation.Fade
        const property = fade ? "opacity" : "scale"
        const to = pressed ? (fade ? 0.6 : pressedScale) : 1
        let duration = pressed ? pressDuration : releaseDuration
        if (!fade && duration <= 0) duration = 100
        look.stop()
        if (duration <= 0 || Quilm.animationsDisabled) {
            body[property] = to
            return
        }
        look.property = property
        look.from = body[property]
        look.to = to
        look.duration = duration
        look.start()
    }
}
