import QtQuick
import QtQuick as QQ
import Quilm

// The gallery's first card: a plus in an accent circle over "New Sketch"; a press creates one.
Pressable {
    id: root
    objectName: "trevix-code-new-sketch"
    property var scope
    readonly property var rules: scope.rules
    animation: PressableAnimation.PushIn
    action: function() { root.scope.createSketch() }

    Rectangle {
        width: root.width
        height: root.height
        radius: root.rules.cardRadius
        color: AppTheme.palette.surface
        border.width: 1
        border.color: AppTheme.palette.outline

        Column {
            anchors.centerIn: parent
            spacing: 12
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: root.rules.newSketchCircle
                height: width
                radius: width / 2
                color: Qt.rgba(AppTheme.palette.accent.r, AppTheme.palette.accent.g,
                               AppTheme.palette.accent.b, root.rules.newSketchTint)
                Icon {
                    anchors.centerIn: parent
                    glyph: root.scope.glyphs.add
                    size: root.rules.newSketchCircle / 2
                    color: AppTheme.palette.accent
                }
            }
            QQ.Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.scope.texts.newSketch
                font.pixelSize: root.rules.newSketchLabelSize
                font.weight: Font.DemiBold
                color: AppTheme.palette.text
            }
        }
    }
}
