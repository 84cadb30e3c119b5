import QtQuick
import Quilm

// One image full screen over a dark backdrop: pinch or double tap to zoom, pan a zoomed image,
// drag it away to close (the backdrop fades as it goes), tap beside it to close, and the reset
// and close buttons. `closeAction` is called once.
Item {
    id: root
    objectName: "quilm-image-lightbox"

    property url source
    property var labels: LightboxTexts.standardLabels
    property var closeAction: null
    readonly property alias viewport: viewport
    readonly property alias image: image

    Rectangle {
        objectName: "quilm-lightbox-backdrop"
        anchors.fill: parent
        color: "black"
        opacity: viewport.backdropOpacity
    }

    LightboxViewport {
        id: viewport
        objectName: "quilm-lightbox-viewport"
        anchors.fill: parent
        imageItem: image.imageBox
        onCloseRequested: if (root.closeAction) root.closeAction()

        Item {
            x: viewport.dismissX
            y: viewport.dismissY
            width: viewport.width
            height: viewport.height

            LightboxImage {
                id: image
                width: viewport.width
                height: viewport.height
                source: root.source
                labels: root.labels
                transform: [
                    Scale { xScale: viewport.contentScale; yScale: viewport.contentScale },
                    Translate { x: viewport.contentX; y: viewport.contentY }
                ]
            }
        }
    }

    Row {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 16 + Quilm.media.safeAreaTop
        anchors.rightMargin: 16 + Quilm.media.safeAreaRight
        spacing: 8
        LightboxControlButton {
            objectName: "quilm-lightbox-reset"
            glyph: 0xe3b4  // center_focus_strong
            label: root.labels.resetImage
            action: function() { viewport.resetImage() }
        }
        LightboxControlButton {
            objectName: "quilm-lightbox-close"
            glyph: 0xe5cd  // close
            label: root.labels.close
            action: function() { viewport.closeLightbox() }
        }
    }
}
