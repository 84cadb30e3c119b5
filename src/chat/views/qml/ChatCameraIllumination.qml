import QtQuick
import QtQuick as QQ
import Quilm
import TrevixChat

// The veil over the chat while the composer camera is open: black at 48 %, or white at 55 % so
// the screen lights a face in front of the front camera with flash on. It never takes pointers.
Item {
    id: root

    property ChatComposerModel composer: null
    property bool active: true
    readonly property bool illuminated: active && composer !== null && composer.cameraPanel.illuminated
    readonly property bool cameraOpen: active && composer !== null && composer.cameraPanel.open

    QQ.Rectangle {
        objectName: "trevix-code-camera-illumination"
        anchors.fill: parent
        color: root.illuminated ? Qt.rgba(1, 1, 1, 0.55) : Qt.rgba(0, 0, 0, 0.48)
        opacity: root.cameraOpen || root.illuminated ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            enabled: !Quilm.animationsDisabled
            QQ.NumberAnimation { duration: 160 }
        }
    }
}
