import QtQuick
import Quilm
import TrevixPreferences

// The segmented choice of an agent backend, each segment showing its mark: Claude Rivu, the
// automatic choice (the product's mark) when it is one, Codex; a backend in `unavailableBackends`
// cannot be chosen. Reports the backend, or null for the automatic choice.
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
                        enabled: root.unavailableBackends.indexOf("claude") < 0,
                        child: claudeMark }]
        if (root.allowsAuto) {
            list.push({ value: "auto", label: AgentPreferencesRules.automaticText, child: productMark })
        }
        list.push({ value: "codex", label: AgentPreferencesRules.codexText,
                    enabled: root.unavailableBackends.indexOf("codex") < 0,
                    child: codexMark })
        return list
    }
    Component {
        id: claudeMark
        AgentBackendMark { backend: "claude"; size: AgentPreferencesRules.toggleMarkSize }
    }
    Component {
        id: productMark
        AgentBackendMark { backend: ""; size: AgentPreferencesRules.toggleMarkSize }
    }
    Component {
        id: codexMark
        AgentBackendMark { backend: "codex"; size: AgentPreferencesRules.toggleMarkSize }
    }
    onChangedAction: function(value) {
        if (root.onBackendChangedAction) root.onBackendChangedAction(value === "auto" ? null : value)
    }
}
