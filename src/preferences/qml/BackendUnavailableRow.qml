import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// One backend on the backend-unavailable card: its name, state and usage windows, and its switch.
Item {
    id: root
    required property var row
    property var onEnabledChangedAction: null

    objectName: "trevix-code-backend-unavailable-row-" + row.backend
    implicitHeight: Math.max(details.implicitHeight, toggle.implicitHeight)

    Column {
        id: details
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: 10
        spacing: 3
        Text {
            width: parent.width
            value: root.row.displayName
            maxLines: 1
            elide: QQ.Text.ElideRight
            style: Quilm.textStyle(0, 600, AppTheme.palette.text)
        }
        AgentBackendStatusLabel {
            width: parent.width
            label: root.row.status
        }
        AgentBackendUsageLines {
            width: parent.width
            usage: root.row.usage
            compact: false
        }
    }
    Toggle {
        id: toggle
        objectName: "trevix-code-backend-unavailable-enabled-" + root.row.backend
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        value: root.row.enabled
        onChangedAction: function(on) {
            if (root.onEnabledChangedAction) root.onEnabledChangedAction(on)
        }
    }
}
