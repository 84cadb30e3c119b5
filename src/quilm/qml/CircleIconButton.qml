import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// A round button with a glyph (or custom content): accent-filled when selected, else the fill
// colour, with a hairline border; a tooltip from `tooltipValue` (resolved) or `tooltip`.
Item {
    id: root

    default property alias content: custom.data
    property int glyph: 0
    property var action: null
    property bool selected: false
    property real diameter: 40
    property real iconSize: 22
    property string tooltip: ""
    property var tooltipValue: null
    readonly property string tooltipText: tooltipValue !== null ? Quilm.textOf(tooltipValue, root)
                                                                 : tooltip

    implicitWidth: diameter
    implicitHeight: diameter

    Pressable {
        id: pressable
        anchors.fill: parent
        enabled: root.enabled
        action: root.action
        animation: PressableAnimation.Fade

        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: root.selected ? AppTheme.palette.accent : AppTheme.palette.fill
            border.width: 1
            border.color: AppTheme.palette.outline

            Item {
                id: custom
                anchors.fill: parent
            }

            Icon {
                anchors.centerIn: parent
                visible: custom.children.length === 0
                glyph: root.glyph
                size: root.iconSize
                color: !root.enabled ? AppTheme.palette.secondaryText
                     : root.selected ? AppTheme.palette.onAccent : AppTheme.palette.icon
            }
        }
    }

    HoverHandler { id: hover }

    // Made while the pointer hovers: a list of buttons would otherwise make a popup for each.
    Loader {
        anchors.fill: parent
        active: root.tooltipText !== "" && hover.hovered
        sourceComponent: Item {
            Controls.ToolTip {
                objectName: "quilm-circle-icon-button-tooltip"
                visible: true
                text: root.tooltipText
            }
        }
    }
}
