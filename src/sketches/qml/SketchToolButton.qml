import QtQuick
import QtQuick.Controls.Basic as C
import Quilm

// A button of the tool rail: a 46 × 44 box of radius 12 around its icon, filled and bordered in
// the accent while selected, with a faint border otherwise; the whole box takes the tap and the
// long press.
Pressable {
    id: root
    required property var rules
    property bool selected: false
    property string label: ""
    property color foreground: AppTheme.palette.text
    property color accent: AppTheme.palette.accent
    default property alias icon: holder.data
    width: rules.toolWidth
    height: rules.toolHeight
    animation: PressableAnimation.Fade
    Accessible.name: label

    Rectangle {
        anchors.fill: parent
        radius: root.rules.toolRadius
        color: root.selected ? Qt.alpha(root.accent, root.rules.toolSelectedFill) : "transparent"
        border.width: root.selected ? 2 : 1
        border.color: root.selected ? root.accent : Qt.alpha(root.foreground, root.rules.toolIdleBorderOpacity)
        Behavior on color { ColorAnimation { duration: Quilm.animationsDisabled ? 0 : root.rules.toolAnimation } }
        Behavior on border.color { ColorAnimation { duration: Quilm.animationsDisabled ? 0 : root.rules.toolAnimation } }
        Item {
            id: holder
            anchors.fill: parent
        }
    }

    HoverHandler { id: hover }
    C.ToolTip.visible: hover.hovered && root.label !== ""
    C.ToolTip.text: root.label
    C.ToolTip.delay: 500
}
