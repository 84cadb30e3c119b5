import QtQuick
import Quilm

// The small spinner a busy primary button shows in place of its label.
Item {
    objectName: "trevix-code-auth-progress"
    implicitWidth: 18
    implicitHeight: 18

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: Qt.rgba(AppTheme.palette.text.r, AppTheme.palette.text.g, AppTheme.palette.text.b, 0.25)
    }
    Rectangle {
        id: arc
        width: 6
        height: 6
        radius: 3
        color: AppTheme.palette.text
        readonly property real angle: spin.value * 2 * Math.PI
        x: 9 + 8 * Math.cos(angle) - 3
        y: 9 + 8 * Math.sin(angle) - 3
    }
    ClockLoop {
        id: spin
        period: 1000
        running: !Quilm.animationsDisabled
    }
}
