import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm
import TrevixPreferences

// The AI mode button where its full form does not fit: a circle in the surface colour with the
// warning sign, else the backend's mark, else a tune icon; its tooltip is the label.
Pressable {
    id: root
    objectName: "trevix-code-ai-mode-compact-button"
    property var label
    property string backend: ""
    property bool showsWarning: false
    property real size: 40
    property var onPressed: null
    readonly property string icon: AgentPreferencesRules.aiModeCompactIcon(showsWarning,
                                                                            backend !== "")
    readonly property string labelText: Quilm.textOf(label, root)

    implicitWidth: size
    implicitHeight: size
    animation: PressableAnimation.Fade
    action: function() { if (root.onPressed) root.onPressed() }

    Accessible.role: Accessible.Button
    Accessible.name: Quilm.textOf(AgentPreferencesRules.aiModeText, root)
    Accessible.description: labelText

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: AppTheme.palette.surface
        border.width: 1
        border.color: AppTheme.palette.outline
        Icon {
            objectName: "trevix-code-ai-mode-compact-" + root.icon
            visible: root.icon !== "mark"
            anchors.centerIn: parent
            glyph: root.icon === "warning" ? 0xe002 : 0xe429  // warning, tune
            size: AgentPreferencesRules.compactIconSize
            color: root.icon === "warning" ? AgentPreferencesRules.warningColor : AppTheme.palette.icon
        }
        AgentBackendMark {
            visible: root.icon === "mark"
            anchors.centerIn: parent
            backend: root.backend
            size: AgentPreferencesRules.compactIconSize
        }
    }

    HoverHandler { id: hover }
    Controls.ToolTip {
        visible: root.labelText !== "" && hover.hovered
        text: root.labelText
    }
}
