import QtQuick
import Quilm

// The camera sheet's stage: the preview filling the box, a scrim along the bottom, the shutter
// at the bottom centre and the flash and switch buttons at the bottom right. A disabled shutter
// disables every control.
Item {
    id: root

    property Item preview: null
    property bool canSwitch: false
    property bool shutterEnabled: false
    property bool flashOn: false
    // { shutter, flashOn, flashOff, switchCamera }: text values.
    property var labels: ({})
    property var shutterAction: null
    property var switchAction: null
    property var flashAction: null

    onPreviewChanged: if (preview) {
        preview.parent = previewSlot
        preview.anchors.fill = previewSlot
    }

    Item { id: previewSlot; anchors.fill: parent }

    Rectangle {
        objectName: "camera-scrim"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 136
        gradient: Gradient {
            GradientStop { position: 0; color: "#00000000" }
            GradientStop { position: 1; color: "#66000000" }
        }
    }

    CameraShutterButton {
        objectName: "camera-shutter"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        label: root.labels.shutter
        action: root.shutterEnabled && root.shutterAction ? root.shutterAction : null
    }

    CameraSettingsControl {
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 18
        flashOn: root.flashOn
        labels: root.labels
        flashAction: root.flashAction
        canSwitch: root.canSwitch
        switchAction: root.switchAction
        enabled: root.shutterEnabled
    }
}
