import QtQuick
import QtQuick as QQ
import Quilm

// One tab of the right pane: its icon in a 36 × 28 box with the activity dot at its top right
// while it has unseen work and is not the tab shown, then its label.
Pressable {
    id: root
    required property string tab
    required property var workspace
    property int glyph: 0
    property string label: ""
    property bool indicator: false
    readonly property bool selected: workspace.shownTab === tab
    readonly property color tint: selected ? AppTheme.palette.accent
                                           : AppTheme.palette.secondaryText
    objectName: "trevix-code-right-tab-" + tab
    action: function() { root.workspace.selectRightTab(root.tab) }
    Accessible.role: Accessible.Button
    Accessible.name: label + (indicator ? ", new activity" : "")

    Column {
        anchors.centerIn: parent
        spacing: 3
        Item {
            width: 36
            height: 28
            anchors.horizontalCenter: parent.horizontalCenter
            Icon {
                anchors.centerIn: parent
                glyph: root.glyph
                size: 22
                color: root.tint
            }
            Rectangle {
                objectName: "trevix-code-right-tab-indicator-" + root.tab
                visible: root.indicator
                width: 8
                height: 8
                radius: 4
                x: parent.width - width
                y: -1
                color: AppTheme.palette.accent
                border.color: AppTheme.palette.surface
                border.width: 1.5
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            style: Quilm.textStyle(11, root.selected ? 600 : 500, root.tint)
            maxLines: 1
            elide: QQ.Text.ElideRight
            value: root.label
        }
    }
}
