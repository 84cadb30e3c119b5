import QtQuick
import QtQuick as QQ
import Quilm

// The page that asks a new Mac whether it hosts work: centred and scrollable, 24 inset, at most
// 480 wide. While loading, the orbital loader; otherwise the two role buttons side by side (20
// apart), the hint 24 below, and the failures 12 apart. `hosts` is the account's HostsView.
Flickable {
    id: root
    objectName: "trevix-code-host-entry-page"
    required property var hosts
    contentWidth: width
    contentHeight: Math.max(height, content.implicitHeight + 48)
    boundsBehavior: Flickable.StopAtBounds

    Item {
        width: root.width
        height: root.contentHeight

        OrbitalLoader {
            objectName: "trevix-code-host-entry-loader"
            visible: root.hosts.loading
            anchors.centerIn: parent
            size: 136
            mode: OrbitalLoader.Working
            Accessible.role: Accessible.Indicator
            Accessible.name: root.hosts.loadingLabel
        }

        Column {
            id: content
            visible: !root.hosts.loading
            anchors.centerIn: parent
            width: Math.min(root.width - 48, 480)
            spacing: 24

            Row {
                id: roles
                width: parent.width
                spacing: 20
                HostRoleButton {
                    objectName: "trevix-code-run-as-host"
                    width: (roles.width - roles.spacing) / 2
                    hostRole: true
                    label: root.hosts.runHostLabel
                    enabled: root.hosts.enabled
                    action: function() { root.hosts.choose(true) }
                }
                HostRoleButton {
                    objectName: "trevix-code-run-as-client"
                    width: (roles.width - roles.spacing) / 2
                    hostRole: false
                    label: root.hosts.runClientLabel
                    enabled: root.hosts.enabled
                    action: function() { root.hosts.choose(false) }
                }
            }

            Text {
                objectName: "trevix-code-host-entry-hint"
                width: parent.width
                align: QQ.Text.AlignHCenter
                value: root.hosts.hintLabel
                style: Quilm.bodyStyle(AppTheme.palette)
            }

            Column {
                width: parent.width
                spacing: 12
                HostEntryFailure {
                    objectName: "trevix-code-host-entry-initialization-failure"
                    width: parent.width
                    visible: root.hosts.initializationFailure !== ""
                    hosts: root.hosts
                    text: root.hosts.initializationFailure
                }
                HostEntryFailure {
                    objectName: "trevix-code-host-entry-mode-failure"
                    width: parent.width
                    visible: root.hosts.modeFailure !== ""
                    hosts: root.hosts
                    text: root.hosts.modeFailure
                }
            }
        }
    }
}
