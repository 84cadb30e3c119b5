import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// A backend's state under its name: a dot (the accent colour when ready, red otherwise) and the
// text of `label` (AgentPreferencesViewMaps::statusLabel); without a status, the text alone.
Row {
    id: root
    required property var label
    spacing: 5

    Rectangle {
        objectName: "trevix-code-agent-backend-status-dot"
        visible: root.label.hasDot
        anchors.verticalCenter: parent.verticalCenter
        width: AgentPreferencesRules.dotSize
        height: width
        radius: width / 2
        color: root.label.ready ? AppTheme.palette.accent : AgentPreferencesRules.notReadyColor
    }
    Text {
        objectName: "trevix-code-agent-backend-status-text"
        width: root.width - (root.label.hasDot ? AgentPreferencesRules.dotSize + root.spacing : 0)
        value: root.label.text
        maxLines: root.label.maxLines
        elide: QQ.Text.ElideRight
        style: Quilm.textStyle(AgentPreferencesRules.statusTextSize, 0,
                               AppTheme.palette.secondaryText)
    }
}
