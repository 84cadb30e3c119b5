import QtQuick
import Quilm
import TrevixPreferences

// What the chat shows in place of a message when no agent backend can take work: a plea and, for
// Codex then Claude Rivu, the backend's state, usage and switch, which writes the workspace
// settings at once. `card` is a BackendUnavailableView.
Column {
    id: root
    objectName: "trevix-code-backend-unavailable-card"
    property var card: null
    spacing: 10

    Text {
        width: root.width
        value: AgentPreferencesRules.unavailableCardText
        style: Quilm.bodyStyle(AppTheme.palette)
    }
    Repeater {
        model: root.card ? root.card.content.rows.length : 0
        Column {
            id: entry
            required property int index
            readonly property var modelData: root.card.content.rows[index]
            width: root.width
            spacing: 10
            Divider { visible: entry.index > 0; width: parent.width }
            BackendUnavailableRow {
                width: parent.width
                row: entry.modelData
                onEnabledChangedAction: function(on) {
                    root.card.setEnabled(entry.modelData.backend, on)
                }
            }
        }
    }
}
