import QtQuick
import QtQuick as QQ
import Quilm

// The host settings of the agent settings section: on a machine that can host, the mode control
// (Host or Client); while it neither hosts nor is busy, the connected host, which opens the
// connection sheet. `hosts` is the account's HostsView.
Column {
    id: root
    objectName: "trevix-code-host-settings"
    required property var hosts
    spacing: 12

    HostModeControl {
        width: root.width
        visible: root.hosts.canHost
        hosts: root.hosts
    }

    Column {
        objectName: "trevix-code-host-connection"
        width: root.width
        visible: root.hosts.showConnection
        spacing: 6

        Text {
            value: root.hosts.connectedHostLabel
            style: Quilm.bodyStyle(AppTheme.palette)
        }
        Button {
            objectName: "trevix-code-host-connection-open"
            width: parent.width
            onPrimaryFilled: true
            action: function() { root.openConnection() }
            Row {
                spacing: 11
                Icon { glyph: 0xe30a; size: 22; color: AppTheme.palette.text }  // computer
                ButtonLabel {
                    width: Math.max(0, root.width - 22 - 22 - 2 * 11 - 48)
                    elide: QQ.Text.ElideRight
                    maxLines: 1
                    align: QQ.Text.AlignLeft
                    value: root.hosts.selectedHostName
                }
                Icon { glyph: 0xe5cc; size: 22; color: AppTheme.palette.text }  // chevron_right
            }
        }
        Text {
            objectName: "trevix-code-host-offline"
            visible: root.hosts.selectedHostUnavailable
            value: root.hosts.offlineHostLabel
            style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
        }
        Text {
            objectName: "trevix-code-host-connection-save-failed"
            visible: root.hosts.connectionSaveFailed
            value: root.hosts.saveFailedLabel
            style: Quilm.bodyStyle(AppTheme.palette, root.hosts.errorColor(AppTheme.palette.dark))
        }
    }

    property Component connectionSheet: Component {
        HostConnectionSheet { hosts: root.hosts }
    }

    // Opens the connection sheet on the root navigator.
    function openConnection() {
        ModalSheet.open(root, connectionSheet,
                        { useRootNavigator: true, barrierColor: "#99000000" })
    }
}
