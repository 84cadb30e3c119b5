import QtQuick
import Quilm
import TrevixPreferences
import TrevixSignIn

// An agent backend's mark beside its usage: Claude Rivu's in its own colour, Codex's in the text
// colour, the product's own (while no backend is chosen) in the accent colour.
Item {
    id: root
    property string backend: ""
    property real size: 22
    readonly property string markId: backend.trim().toLowerCase()
    readonly property real scale_: markId === "claude" ? 1.35 : markId === "codex" ? 1.0 : 0.88

    objectName: "trevix-code-backend-mark-" + (markId === "" ? "pending" : markId)
    implicitWidth: size
    implicitHeight: size

    AuthAgentMark {
        anchors.centerIn: parent
        size: root.size * root.scale_
        agent: root.markId === "claude" || root.markId === "codex" ? root.markId : "trevix"
        color: root.markId === "claude" ? UsageRules.claudeColor
             : root.markId === "codex" ? AppTheme.palette.text : AppTheme.palette.accent
        clip: false
    }
}
