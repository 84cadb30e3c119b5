import QtQuick
import Quilm
import TrevixPreferences

// The segmented choice of an agent backend: Claude Rivu, the automatic choice when it is one,
// Codex; a backend in `unavailableBackends` cannot be chosen. Reports the backend, or null for the
// automatic choice.
SegmentedControl {
    id: root
    objectName: "trevix-code-conversation-backend-toggle"
    property string selectedBackend: ""
    property bool allowsAuto: false
    property var unavailableBackends: []
    property var onBackendChangedAction: null

    width: allowsAuto ? AgentPreferencesRules.toggleWidthWithAuto : AgentPreferencesRules.toggleWidth
    compact: true
    value: AgentPreferencesRules.toggleValue(selectedBackend, allowsAuto)
    items: {
        const list = [{ value: "claude", label: AgentPreferencesRules.claudeText,
                        enabled: root.unavailableBackends.indexOf("claude") < 0 }]
        if (root.allowsAuto) list.push({ value: "auto", label: AgentPreferencesRules.automaticText })
        list.push({ value: "codex", label: AgentPreferencesRules.codexText,
                    enabled: root.unavailableBackends.indexOf("codex") < 0 })
        return list
    }
    onChangedAction: function(value) {
        if (root.onBackendChangedAction) root.onBackendChangedAction(value === "auto" ? null : value)
    }
}
