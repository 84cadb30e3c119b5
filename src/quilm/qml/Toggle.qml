import QtQuick
import Quilm
import Qt5Compat.GraphicalEffects

// An on/off switch. It keeps no state: a tap reports the negated `value` through `changed`, and
// the caller shows the new position by setting `value`.
Pressable {
    id: root

    property bool value: false
    property var onChangedAction: null
    readonly property var palette: AppTheme.palette

    implicitWidth: 50
    implicitHeight: 30
    minimumPressedDuration: 100
    pressDuration: 100
    releaseDuration: 100
    action: function () { if (root.onChangedAction) root.onChangedAction(!root.value) }

    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: root.value

    Rectangle {
        id: track
        objectName: "quilm-toggle-track"
        width: 50
        height: 30
        radius: 15
        color: root.value ? root.palette.accent : Qt.alpha(root.palette.text, 0.08)
        border.width: 1
        border.color: root.value ? root.palette.accent : Qt.alpha(root.palette.text, 0.16)
        Behavior on color { ColorAnimation { duration: Quilm.animationsDisabled ? 0 : 180; easing.type: Easing.OutCubic } }
        Behavior on border.color { ColorAnimation { duration: Quilm.animationsDisabled ? 0 : 180; easing.type: Easing.OutCubic } }

        Rectangle {
            id: knob
            objectName: "quilm-toggle-knob"
            width: 22
            height: 22
            radius: 11
            y: 4
            x: root.value ? parent.width - 4 - width : 4
            color: "white"
            border.width: 1
            border.color: "#FFE0E0E0"
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: DropShadow {
                verticalOffset: 1
                radius: 6
                samples: 13
                color: Qt.rgba(0, 0, 0, (root.value ? 30 : 18) / 255)
            }
        }
    }
}
