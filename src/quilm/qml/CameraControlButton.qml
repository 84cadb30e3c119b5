import QtQuick
import Quilm

// A small round glass button of the camera with a white icon; enabled exactly when it has an
// action.
Item {
    id: root

    property var label: ""
    property int glyph: 0
    property var action: null

    implicitWidth: 48
    implicitHeight: 48
    enabled: root.action !== null
    Accessible.role: Accessible.Button
    Accessible.name: Quilm.textOf(root.label, root)
    Accessible.onPressAction: if (root.action) root.action()

    Pressable {
        anchors.fill: parent
        action: root.action
        animation: PressableAnimation.Fade
        pressDuration: 100
        releaseDuration: 100

        CameraGlass {
            anchors.fill: parent
            radius: 24
            tint: "#30202a38"
            Icon { anchors.centerIn: parent; glyph: root.glyph; size: 24; color: "white" }
        }
    }
}
