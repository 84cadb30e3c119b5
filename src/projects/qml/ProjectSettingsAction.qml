import QtQuick
import QtQuick as QQ
import Quilm

// A full-width settings row on the fill colour: an icon, a title and an optional subtitle, and a
// trailing chevron. Icon and title take the secondary text colour without an action and the
// destructive colour for a destructive one.
Pressable {
    id: root
    property int glyph: 0
    property string title: ""
    property string subtitle: ""
    property bool destructive: false
    property color destructiveColor: "#FFE05B57"
    property var tapAction: null
    readonly property color tint: !root.tapAction ? AppTheme.palette.secondaryText
                                 : root.destructive ? root.destructiveColor
                                 : AppTheme.palette.text

    implicitHeight: Math.max(56, column.implicitHeight + 24)
    animation: PressableAnimation.Fade
    enabled: root.tapAction !== null
    action: function() { if (root.tapAction) root.tapAction() }

    Rectangle {
        anchors.fill: parent
        radius: 16
        color: AppTheme.palette.fill
        Icon {
            id: icon
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            glyph: root.glyph
            size: 22
            color: root.tint
        }
        Column {
            id: column
            anchors.left: icon.right
            anchors.leftMargin: 12
            anchors.right: chevron.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                width: parent.width
                value: root.title
                style: Quilm.textStyle(16, 0, root.tint)
                maxLines: 1
                elide: QQ.Text.ElideRight
            }
            Text {
                objectName: root.objectName !== "" ? root.objectName + "-subtitle" : ""
                visible: root.subtitle !== ""
                width: parent.width
                value: root.subtitle
                style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                maxLines: 2
                elide: QQ.Text.ElideRight
            }
        }
        Icon {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            glyph: 0xe5cc  // chevron_right
            size: 20
            color: AppTheme.palette.secondaryText
        }
    }
}
