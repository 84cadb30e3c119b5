import QtQuick
import Quilm

// The round button that hides, closes, shows or toggles a workspace pane. Its glyph follows the
// layout of the scaffold above it: the drawn pane-toggle glyph where opening would dock the pane,
// a close cross in an overlay's header, else the pane's own icon.
Item {
    id: root

    property int pane: 0
    property bool closeOnly: false
    property bool allowsToggleIcon: false
    property var onPressed: null
    property var label: ""
    property real diameter: 40
    property real iconSize: 22
    readonly property var look: {
        WorkspaceScope.layout  // every layout pass
        return WorkspaceScope.paneControlLook(pane, closeOnly, allowsToggleIcon)
    }

    implicitWidth: look.icon === "none" ? 0 : diameter
    implicitHeight: look.icon === "none" ? 0 : diameter

    function press() {
        if (root.onPressed) {
            root.onPressed()
            return
        }
        const controller = WorkspaceScope.controller
        if (!controller) return
        if (root.closeOnly) controller.close(root.pane)
        else controller.toggle(root.pane)
    }

    CircleIconButton {
        id: button
        objectName: root.objectName !== "" ? root.objectName + "-button" : ""
        visible: root.look.icon !== "none"
        anchors.fill: parent
        diameter: root.diameter
        iconSize: root.iconSize
        tooltipValue: root.label
        action: root.press
        glyph: root.look.icon === "close" ? 0xe5cd       // close
             : root.look.icon === "menu" ? 0xe5d2        // menu
             : root.look.icon === "task" ? 0xe2e6        // task_alt
             : 0                                         // the drawn glyph below stands in
    }

    // Drawn over the button, not inside it: the button shows its own glyph only without content.
    PaneToggleIcon {
        visible: button.visible && root.look.icon === "toggleGlyph"
        anchors.centerIn: parent
        side: root.pane
        open: root.look.open
        color: AppTheme.palette.icon
    }
}
