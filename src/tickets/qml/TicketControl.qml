import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// A card's control: a 40-pixel round button with an 18-pixel icon, or in its place the provider
// change indicator or an 18-pixel progress ring.
Item {
    id: root
    required property var board
    required property string rowKey
    required property var control
    readonly property bool adorned: control.adornment !== "none"
    objectName: control.key
    implicitWidth: 40
    implicitHeight: 40
    enabled: control.enabled

    CircleIconButton {
        anchors.fill: parent
        glyph: root.adorned ? 0 : root.control.glyph
        iconSize: 18
        diameter: 40
        selected: root.control.selected
        enabled: root.enabled
        tooltip: root.control.tooltip
        action: () => root.board.act(root.rowKey, root.control.kind)
    }

    // Made only while shown: most controls never show it.
    Loader {
        active: root.adorned
        anchors.centerIn: parent
        width: 18
        height: 18
        sourceComponent: Controls.BusyIndicator {
            objectName: root.control.adornment === "change" ? "trevix-code-provider-change-indicator"
                                                            : root.control.key + "-progress"
            running: true
            Accessible.name: root.control.adornment === "change" ? root.board.texts.changing : ""
        }
    }
}
