import QtQuick
import Quilm

// A sheet's surface: rounded at the top, square at the bottom, where it meets the screen's
// edge. Children are the content.
Item {
    id: root
    property color color

    Rectangle {
        anchors.fill: parent
        // The rounding below the bottom edge lies off the screen.
        anchors.bottomMargin: -radius
        radius: ModalSheet.cornerRadius
        color: root.color
    }
}
