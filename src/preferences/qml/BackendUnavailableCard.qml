import QtQuick
import Quilm
import TrevixPreferences

// What the chat shows in place of a message when no agent backend can take work: a plea and, for
// Codex then Claude Rivu, the backend's state, usage and switch, which writes the workspace
// settings at once. `scope` is a BackendUnavailableView.
Column {
    id: root
    objectName: "trevix-code-backend-unavailable-card"
    property var scope: null
    spacing: 10

    Text {
        width: root.width
        value: AgentPreferencesRules.unavailableCardText
        style: Quilm.bodyStyle(AppTheme.palette)
    }
    Repeater {
        model: root.scope ? root.scope.card.rows.length : 0
        Column {
            id: entry
            required property int index
            readonly property var modelData: root.scope.card.rows[index]
            width: root.width
            spacing: 10
            Divider { visible: entry.index > 0; width: parent.width }
            BackendUnavailableRow {
                width: parent.width
                row: entry.modelData
                onEnabledChangedAction: function(on) {
                    root.scope.setEnabled(entry.modelData.backend, on)
                }
            }
        }
    }
}
