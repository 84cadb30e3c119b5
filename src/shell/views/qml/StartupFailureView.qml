import QtQuick
import QtQuick as QQ
import Quilm

// The window's view when its start-up or its mounting failed: the unknown-failure text, retry and
// quit, centred. `status` is the window's start-up status (phase, failureMessage, retryLabel,
// quitLabel, retry(), quit()).
Column {
    id: root
    objectName: "trevix-rivu-startup-failure"
    required property var status
    visible: root.status.phase === "failed"
    spacing: 16

    Text {
        width: parent.width
        align: QQ.Text.AlignHCenter
        value: root.status.failureMessage
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 12
        Button {
            objectName: "trevix-rivu-startup-retry"
            size: ButtonSize.Small
            action: function() { root.status.retry() }
            ButtonLabel { value: root.status.retryLabel }
        }
        Button {
            objectName: "trevix-rivu-startup-quit"
            size: ButtonSize.Small
            variant: ButtonVariant.Outlined
            action: function() { root.status.quit() }
            ButtonLabel { value: root.status.quitLabel }
        }
    }
}
