import QtQuick
import QtQuick as QQ
import Quilm
import TrevixChat
import TrevixMedia

// The camera in the composer's frame: the live preview on the camera stage (black while it
// prepares), the notice with retry when the camera cannot run, and the cancel button.
QQ.Rectangle {
    id: root

    required property ChatComposerModel composer
    readonly property ChatComposerCamera panel: composer.cameraPanel

    color: "black"
    radius: 14
    clip: true

    MediaCameraLifecycle {
        anchors.fill: parent
        camera: root.panel.camera

        CameraStage {
            anchors.fill: parent
            preview: root.panel.camera && root.panel.phase !== "preparing" ? preview : null
            canSwitch: root.panel.camera ? root.panel.camera.canSwitchCamera : false
            shutterEnabled: root.panel.shutterEnabled
            flashOn: root.panel.camera ? root.panel.camera.flashOn : false
            labels: ({ shutter: root.composer.labels.shutter, flashOn: root.composer.labels.flashOn,
                       flashOff: root.composer.labels.flashOff,
                       switchCamera: root.composer.labels.switchCamera })
            shutterAction: function () { root.panel.capture() }
            switchAction: function () { root.panel.switchCamera() }
            flashAction: function (on) { root.panel.setFlash(on) }
        }
    }

    MediaCameraPreview {
        id: preview
        visible: false
        camera: root.panel.camera
        focusLabel: root.composer.labels.focus
    }

    CameraGlass {
        objectName: "trevix-code-composer-camera-notice"
        visible: root.panel.notice !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 90
        height: noticeRow.implicitHeight + 32
        radius: 18
        tint: "#E6111111"
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.panel.notice

        QQ.Row {
            id: noticeRow
            x: 22
            y: 16
            width: parent.width - 44
            spacing: 10
            Text {
                objectName: "trevix-code-composer-camera-notice-text"
                width: parent.width - retry.width - 10
                anchors.verticalCenter: parent.verticalCenter
                value: root.panel.notice
                style: Quilm.textStyle(15, 0, "white")
            }
            CameraControlButton {
                id: retry
                objectName: "trevix-code-composer-camera-retry"
                label: root.composer.labels.retry
                glyph: 0xe5d5  // refresh
                action: function () { root.panel.retry() }
            }
        }
    }

    CameraControlButton {
        objectName: "trevix-code-composer-camera-cancel"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.bottomMargin: 18
        label: root.composer.labels.cancel
        glyph: 0xe5cb  // chevron_left
        action: function () { root.panel.close() }
    }
}
