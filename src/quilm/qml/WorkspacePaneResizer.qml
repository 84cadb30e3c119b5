import QtQuick
import Quilm

// The 8-pixel handle between a docked pane and the body: dragging it resizes the pane, and far
// enough towards the pane's edge collapses it.
MouseArea {
    id: root

    property var scaffold
    property int pane: 0
    property real lastX: 0

    cursorShape: Qt.SplitHCursor
    preventStealing: true
    onPressed: function(mouse) {
        lastX = mapToItem(null, mouse.x, 0).x
        scaffold.beginResize(pane)
    }
    onPositionChanged: function(mouse) {
        const x = mapToItem(null, mouse.x, 0).x
        scaffold.updateResize(pane, x - lastX)
        lastX = x
    }
    onReleased: scaffold.endResize(pane)
    onCanceled: scaffold.endResize(pane)
}
