import QtQuick
import Quilm
import TrevixDeviceFrame
import TrevixShell

// The project's own interface inside the desktop frame; the whole is the preview's boundary.
Item {
    id: surface
    objectName: surface.view.boundaryKey
    required property var view

    TrevixDesktopFrame {
        anchors.fill: parent
        screenColor: AppTheme.palette.background

        EmbeddedRivuSurface {
            anchors.fill: parent
            preview: surface.view.content
        }
    }
}
