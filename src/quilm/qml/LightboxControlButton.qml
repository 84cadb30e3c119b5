import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// A round control of the lightbox: a dark glassy circle with a white glyph and a tooltip.
Item {
    id: root

    property int glyph: 0
    property var label: ""
    property var action: null
    readonly property string labelText: Quilm.textOf(label, root)

    implicitWidth: 40
    implicitHeight: 40
    Accessible.role: Accessible.Button
    Accessible.name: labelText
    Accessible.onPressAction: if (root.action) root.action()

    Pressable {
        id: pressable
        anchors.fill: parent
        action: root.action
        animation: PressableAnimation.Fade

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: "#991a1a1a"
            border.width: 1
            border.color: "#33ffffff"
            Icon { anchors.centerIn: parent; glyph: root.glyph; size: 22; color: "white" }
        }
    }

    HoverHandler { id: hover }
    Controls.ToolTip.visible: hover.hovered && labelText !== ""
    Controls.ToolTip.text: labelText
}
