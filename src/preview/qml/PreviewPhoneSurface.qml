import QtQuick
import Quilm
import TrevixDeviceFrame
import TrevixShell

// The project's own interface inside the phone frame, in the theme's background and text
// colours, the frame scaled to fit the box and centred; the whole is the preview's boundary.
Item {
    id: surface
    objectName: surface.view.boundaryKey
    required property var view

    TrevixDeviceFrame {
        id: frame
        anchors.centerIn: parent
        scale: surface.view.fitScale(surface.width, surface.height, width, height)
        profileId: surface.view.deviceProfile
        screenColor: AppTheme.palette.background
        chromeColor: AppTheme.palette.text

        // Sheets opened inside the preview stay on its own navigator.
        EmbeddedRivuSurface {
            anchors.fill: parent
            preview: surface.view.content
        }
    }
}
