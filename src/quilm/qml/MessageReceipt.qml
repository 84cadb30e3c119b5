import QtQuick
import Quilm

// The delivery state of a user's message in a small circle: clock, tick, double tick, an accent
// double tick once read, a red exclamation mark when it failed (pressable then, to retry).
Pressable {
    id: root

    // "sending", "sent", "delivered", "read" or "failed".
    property string status: "sending"
    property var onPressed: null
    readonly property color tint: status === "failed" ? "#FFE05B57"
                                : status === "read" ? AppTheme.palette.accent
                                : AppTheme.palette.secondaryText

    implicitWidth: 19
    implicitHeight: 19
    enabled: status === "failed" && onPressed !== null
    animation: PressableAnimation.Fade
    action: function() { if (root.onPressed) root.onPressed() }

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: root.status === "read" ? Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.16) : "transparent"
        border.width: 1
        border.color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.72)
        Icon {
            anchors.centerIn: parent
            size: 13
            color: root.tint
            glyph: root.status === "sending" ? 0xe8b5      // schedule
                 : root.status === "sent" ? 0xe876         // done
                 : root.status === "failed" ? 0xe645       // priority_high
                 : 0xe877                                 // done_all
        }
    }
}
