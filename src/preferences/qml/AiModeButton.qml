import QtQuick
import QtQuick as QQ
import QtQuick.Controls.Basic as Controls
import Quilm
import TrevixPreferences

// The composer's AI mode button: the stop's label (or the given one) after the warning sign, the
// backend's mark and a bolt for fast mode, and a chevron, right-aligned; where that does not fit
// (the label measured in its font, the rest by the rules) the compact round button takes its
// place. Either calls `onPressed`.
Item {
    id: root
    objectName: "trevix-code-ai-mode-button"
    property string stopKey: ""
    property bool fast: false
    property bool showsWarning: false
    property var onPressed: null
    property string label: ""
    property string backend: ""
    property real compactSize: 40
    readonly property var labelValue: AgentPreferencesRules.aiModeLabel(stopKey, label)
    readonly property string labelText: Quilm.textOf(labelValue, root)
    readonly property real neededWidth: AgentPreferencesRules.aiModeExpandedWidth(
        metrics.advanceWidth, fast, backend !== "", showsWarning)
    readonly property bool compact: AgentPreferencesRules.aiModeShowsCompact(width, neededWidth)

    implicitWidth: neededWidth
    implicitHeight: compact ? compactSize : AgentPreferencesRules.buttonHeight

    TextMetrics {
        id: metrics
        font.pixelSize: AgentPreferencesRules.buttonLabelSize
        font.weight: AgentPreferencesRules.buttonLabelWeight
        text: root.labelText
    }

    AiModeCompactButton {
        visible: root.compact
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        size: root.compactSize
        label: root.labelValue
        backend: root.backend
        showsWarning: root.showsWarning
        onPressed: root.onPressed
    }

    Pressable {
        id: full
        objectName: "trevix-code-ai-mode-full-button"
        visible: !root.compact
        anchors.fill: parent
        // Sized by its parent: its row scales to it.
        implicitWidth: 0
        implicitHeight: 0
        animation: PressableAnimation.Fade
        action: function() { if (root.onPressed) root.onPressed() }
        Accessible.role: Accessible.Button
        Accessible.name: Quilm.textOf(AgentPreferencesRules.aiModeText, root)

        Row {
            id: row
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            height: AgentPreferencesRules.buttonHeight
            // Still too wide (a rounding of the measure): shrink rather than clip.
            scale: width > full.width && width > 0 ? full.width / width : 1
            transformOrigin: Item.Right
            Icon {
                visible: root.showsWarning
                anchors.verticalCenter: parent.verticalCenter
                glyph: 0xe002  // warning
                size: AgentPreferencesRules.warningSize
                color: AgentPreferencesRules.warningColor
            }
            Item { visible: root.showsWarning; width: AgentPreferencesRules.warningGap; height: 1 }
            AgentBackendMark {
                visible: root.backend !== ""
                anchors.verticalCenter: parent.verticalCenter
                backend: root.backend
                size: AgentPreferencesRules.buttonMarkSize
            }
            Item { visible: root.backend !== ""; width: AgentPreferencesRules.buttonMarkGap; height: 1 }
            Icon {
                objectName: "trevix-code-ai-mode-bolt"
                visible: root.fast
                anchors.verticalCenter: parent.verticalCenter
                glyph: 0xea0b  // bolt
                size: AgentPreferencesRules.boltSize
                color: AppTheme.palette.text
            }
            Item { visible: root.fast; width: AgentPreferencesRules.boltGap; height: 1 }
            Text {
                objectName: "trevix-code-ai-mode-label"
                anchors.verticalCenter: parent.verticalCenter
                value: root.labelValue
                wrapMode: QQ.Text.NoWrap
                style: Quilm.textStyle(AgentPreferencesRules.buttonLabelSize,
                                       AgentPreferencesRules.buttonLabelWeight, AppTheme.palette.text)
            }
            Item { width: AgentPreferencesRules.chevronGap; height: 1 }
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                glyph: 0xe5cf  // expand_more
                size: AgentPreferencesRules.chevronSize
                color: AppTheme.palette.text
            }
        }
    }

    HoverHandler { id: hover; enabled: !root.compact }
    Controls.ToolTip {
        visible: !root.compact && hover.hovered
        text: Quilm.textOf(AgentPreferencesRules.aiModeText, root)
    }
}
