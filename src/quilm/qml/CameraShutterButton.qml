import QtQuick
import Quilm

// The round shutter: glass holding a white disc; enabled exactly when it has an action.
Item {
    id: root

    property var action: null
    property var label: ""

    implicitWidth: 76
    implicitHeight: 76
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
            radius: 38
            tint: "#24202a38"
            Rectangle { anchors.centerIn: parent; width: 56; height: 56; radius: 28; color: "white" }
        }
    }
}
