import QtQuick
import QtQuick as QQ
import Quilm

// The New project control: a pressable card with a rounded square holding a plus in the accent
// colour, and its label. Always enabled.
Pressable {
    id: root
    objectName: "trevix-code-new-project"
    property string label
    property var pressAction: null

    implicitHeight: 52
    animation: PressableAnimation.Fade
    action: function() { if (root.pressAction) root.pressAction() }

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: AppTheme.palette.surface
        border.width: 1
        border.color: AppTheme.palette.outline

        Row {
            x: 9
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Rectangle {
                width: 34
                height: 34
                radius: 10
                color: AppTheme.palette.fill
                Icon {
                    anchors.centerIn: parent
                    glyph: 0xe145  // add
                    size: 20
                    color: AppTheme.palette.accent
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                value: root.label
                style: Quilm.textStyle(15, 600, AppTheme.palette.text)
                maxLines: 1
                wrapMode: QQ.Text.NoWrap
            }
        }
    }
}
