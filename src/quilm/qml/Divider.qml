import QtQuick
import Quilm

// A horizontal hairline inside the bottom edge of a zero-height strip: it takes no height.
Item {
    id: root
    property real thickness: 1
    property color color: AppTheme.palette.outline

    implicitHeight: 0

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: root.thickness
        color: root.color
    }
}
