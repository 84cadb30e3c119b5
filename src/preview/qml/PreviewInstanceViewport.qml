import QtQuick
import TrevixPreview

// The preview's surface for its presentation: the desktop surface filling the space, or the
// phone surface in its viewport box, scaled down to fit and centred.
Item {
    id: viewport
    objectName: "trevix-code-preview-instance-viewport-area"
    required property var view

    Loader {
        anchors.fill: parent
        active: viewport.view.configured && viewport.view.desktop
        sourceComponent: PreviewDesktopSurface { view: viewport.view }
    }

    Item {
        id: box
        objectName: "trevix-code-preview-instance-phone-box"
        visible: viewport.view.configured && !viewport.view.desktop
        width: viewport.view.viewportWidth
        height: viewport.view.viewportHeight
        anchors.centerIn: parent
        scale: viewport.view.downScale(viewport.width, viewport.height, width, height)

        Loader {
            anchors.fill: parent
            active: box.visible
            sourceComponent: PreviewPhoneSurface { view: viewport.view }
        }
    }
}
