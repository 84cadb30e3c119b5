import QtQuick
import Quilm

// The flash button and, with a second camera, the switch button below it. The flash action
// receives the state asked for.
Column {
    id: root

    property bool flashOn: false
    // { shutter, flashOn, flashOff, switchCamera }: text values.
    property var labels: ({})
    property var flashAction: null
    property bool canSwitch: false
    property var switchAction: null

    spacing: 10

    CameraControlButton {
        objectName: "camera-flash"
        label: root.flashOn ? root.labels.flashOn : root.labels.flashOff
        glyph: root.flashOn ? 0xe3e7 : 0xe3e6  // flash_on, flash_off
        action: root.enabled && root.flashAction ? function() { root.flashAction(!root.flashOn) }
                                                 : null
    }
    CameraControlButton {
        objectName: "camera-switch"
        visible: root.canSwitch
        label: root.labels.switchCamera
        glyph: 0xefeb  // cameraswitch
        action: root.enabled && root.switchAction ? function() { root.switchAction() } : null
    }
}
