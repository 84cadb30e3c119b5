import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm
import TrevixPreferences

// The round lightning-bolt toggle for fast mode: while `active` it pulses (three times in 2.4 s)
// and throws sparks. Reports presses to `onPressed`; always enabled.
Item {
    id: root
    objectName: "trevix-code-fast-mode-button"
    property bool active: false
    property var onPressed: null
    property real value: 0
    readonly property bool light: !AppTheme.palette.dark
    readonly property var glow: AgentPreferencesRules.fastModeGlow(value, light)
    readonly property bool effects: GraphicsInfo.api !== GraphicsInfo.Software

    implicitWidth: AgentPreferencesRules.fastModeButtonSize
    implicitHeight: AgentPreferencesRules.fastModeButtonSize

    NumberAnimation on value {
        running: root.active && !Quilm.animationsDisabled
        from: 0
        to: 1
        duration: AgentPreferencesRules.fastModePulseMs
        loops: Animation.Infinite
        onRunningChanged: if (!running) root.value = 0
    }

    Pressable {
        objectName: "trevix-code-fast-mode"
        anchors.fill: parent
        animation: PressableAnimation.Fade
        pressDuration: 100
        releaseDuration: 100
        action: function() { if (root.onPressed) root.onPressed() }
        Accessible.role: Accessible.Button
        Accessible.checkable: true
        Accessible.checked: root.active

        Rectangle {
            width: root.width
            height: root.height
            radius: width / 2
            color: Qt.alpha(AppTheme.palette.surface, hover.hovered ? 0.72 : 0.56)
            border.width: 1
            border.color: Qt.alpha(AppTheme.palette.text, hover.hovered ? 0.24 : 0.16)
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
            Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }

        FastModeEnergy {
            objectName: "trevix-code-fast-mode-energy"
            visible: root.active
            // Three times the button, so the halo and sparks are not cut at its edge.
            width: root.width * 3
            height: root.height * 3
            x: -root.width
            y: -root.height
            value: root.value
            light: root.light
        }

        Icon {
            id: underGlow
            visible: root.active && root.effects
            anchors.centerIn: parent
            glyph: 0xea0b  // bolt
            size: AgentPreferencesRules.fastModeIconSize
            color: root.glow.underColor
            opacity: root.glow.under
            layer.enabled: visible
            layer.effect: GaussianBlur { radius: 7; samples: 15; transparentBorder: true }
        }
        Repeater {
            model: root.active && root.effects ? 2 : 0
            Icon {
                anchors.centerIn: parent
                glyph: 0xea0b  // bolt
                size: AgentPreferencesRules.fastModeIconSize
                color: AgentPreferencesRules.fastModeActiveColor
                opacity: root.glow.over
                layer.enabled: true
                layer.effect: GaussianBlur { radius: 8; samples: 17; transparentBorder: true }
            }
        }
        Icon {
            objectName: "trevix-code-fast-mode-icon"
            anchors.centerIn: parent
            glyph: 0xea0b  // bolt
            size: AgentPreferencesRules.fastModeIconSize
            color: root.active ? AgentPreferencesRules.fastModeActiveColor : AppTheme.palette.icon
        }
    }

    HoverHandler { id: hover }
}
