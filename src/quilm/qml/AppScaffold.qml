import QtQuick
import Quilm

// A page: its content on the palette's background.
Rectangle {
    default property alias content: body.data
    color: AppTheme.palette.background

    Item {
        id: body
        anchors.fill: parent
    }
}
