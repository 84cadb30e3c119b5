import QtQuick
import QtQuick as QQ
import Quilm

// An account whose graph is being built: the orbital loader (136, working), centred. When the
// build failed: the failure's text, and the two ways out, build again or sign out.
Item {
    id: root
    required property var launch
    readonly property bool failed: launch.screen === "failure"

    OrbitalLoader {
        objectName: "trevix-code-account-loader"
        visible: !root.failed
        anchors.centerIn: parent
        size: 136
        mode: OrbitalLoader.Working
    }

    Column {
        objectName: "trevix-code-account-failure"
        visible: root.failed
        anchors.centerIn: parent
        width: Math.min(root.width - 48, 420)
        spacing: 16

        Text {
            objectName: "trevix-code-account-failure-text"
            width: parent.width
            align: QQ.Text.AlignHCenter
            value: root.launch.failureText
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            Button {
                objectName: "trevix-code-account-retry"
                size: ButtonSize.Small
                action: function() { root.launch.retry() }
                ButtonLabel { value: root.launch.retryLabel }
            }
            Button {
                objectName: "trevix-code-account-sign-out"
                size: ButtonSize.Small
                variant: ButtonVariant.Outlined
                action: function() { root.launch.signOut() }
                ButtonLabel { value: root.launch.signOutLabel }
            }
        }
    }
}
