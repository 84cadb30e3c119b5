import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// Shows the image lightbox over the whole window (`showImage(source)`), fading in and out;
// the lightbox's close, or a close through the popup, ends it and emits `closed`.
Controls.Popup {
    id: popup

    property url source
    property var labels: LightboxTexts.standardLabels

    function showImage(imageSource) {
        source = imageSource
        open()
    }

    parent: Controls.Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: true
    dim: false
    closePolicy: Controls.Popup.CloseOnEscape
    background: null
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 } }

    contentItem: Loader {
        active: popup.visible
        sourceComponent: ImageLightbox {
            source: popup.source
            labels: popup.labels
            closeAction: function() { popup.close() }
        }
    }
}
