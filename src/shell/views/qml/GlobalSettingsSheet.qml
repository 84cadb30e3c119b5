import QtQuick
import QtQuick as QQ
import Quilm

// The global settings sheet: the notifications block with its status row, the ticket work profile
// row's place, the project order when there is more than one project, the agent and host
// settings, and logging out, with the failure footer under them. `settings` is this opening's
// SettingsView; a successful sign-out closes the sheet.
ActionSheet {
    id: root
    objectName: "trevix-code-global-settings-sheet"
    required property var settings
    title: settings.title
    closeLabel: settings.cancelLabel
    onClose: function() { ModalSheetDragScope.route.pop() }

    Connections {
        target: root.settings
        function onCloseRequested() { ModalSheetDragScope.route.pop() }
    }

    readonly property color failureRed: AppTheme.palette.dark ? "#FFFF453A" : "#FFFF3B30"

    body: Component {
        ModalSheetScrollView {
            Column {
                x: 20
                width: root.width - 40
                topPadding: 16
                bottomPadding: 28
                spacing: 14

                Column {
                    objectName: "trevix-code-project-settings-notifications"
                    width: parent.width
                    spacing: 8
                    Row {
                        width: parent.width
                        spacing: 11
                        Icon { glyph: 0xe7f4; size: 22; color: AppTheme.palette.text }  // notifications
                        Text {
                            width: parent.width - 22 - 11 - toggle.width - 11
                            anchors.verticalCenter: parent.verticalCenter
                            style: Quilm.bodyStyle(AppTheme.palette)
                            maxLines: 1
                            elide: QQ.Text.ElideRight
                            value: root.settings.notificationsTitle
                        }
                        Toggle {
                            id: toggle
                            objectName: "trevix-code-project-settings-notifications-toggle"
                            value: root.settings.notificationsEnabled
                            enabled: root.settings.notificationsSupported
                            onChangedAction: function(on) { root.settings.setNotificationsEnabled(on) }
                        }
                    }
                    Row {
                        objectName: "trevix-code-notification-registration-" + root.settings.notificationState
                        visible: root.settings.notificationRowShown
                        spacing: 8
                        readonly property color tint: root.settings.notificationColour === "accent"
                                                      ? AppTheme.palette.accent
                                                      : root.settings.notificationColour === "blocked"
                                                        ? "#FFE05B57" : AppTheme.palette.secondaryText
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: root.settings.notificationGlyph
                            size: 18
                            color: parent.tint
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            style: Quilm.bodyStyle(AppTheme.palette, parent.tint)
                            value: root.settings.notificationText
                        }
                        Button {
                            anchors.verticalCenter: parent.verticalCenter
                            objectName: "trevix-code-notification-" + root.settings.notificationState
                                        + "-action"
                            visible: root.settings.notificationActionLabel !== ""
                            textOnly: true
                            size: ButtonSize.Small
                            action: function() { root.settings.runNotificationAction() }
                            ButtonLabel { value: root.settings.notificationActionLabel }
                        }
                    }
                }

                // The ticket work profile row comes with the agent preferences feature, over this
                // opening's agent section.
                Loader {
                    objectName: "trevix-code-global-settings-ticket-work-profile"
                    visible: root.settings.showsTicketWorkProfile
                    width: parent.width
                    active: root.settings.agentSection !== null
                            && root.settings.ticketWorkProfileRowView.toString() !== ""
                    source: root.settings.ticketWorkProfileRowView
                    onLoaded: item.section = root.settings.agentSection
                }

                Rectangle {
                    objectName: "trevix-code-global-settings-project-sort"
                    visible: root.settings.showsProjectOrder
                    width: parent.width
                    height: visible ? sortColumn.implicitHeight + 28 : 0
                    radius: 16
                    color: AppTheme.palette.fill
                    Column {
                        id: sortColumn
                        x: 14
                        y: 14
                        width: parent.width - 28
                        spacing: 12
                        Row {
                            spacing: 11
                            Icon { glyph: 0xe574; size: 22; color: AppTheme.palette.text }  // category
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                style: Quilm.textStyle(0, 600, AppTheme.palette.text)
                                value: root.settings.projectOrderTitle
                            }
                        }
                        SegmentedControl {
                            objectName: "trevix-code-global-settings-project-sort-control"
                            width: parent.width
                            value: root.settings.projectOrder
                            items: [{ value: 0, label: root.settings.projectOrderLabels[0] },
                                    { value: 1, label: root.settings.projectOrderLabels[1] }]
                            onChangedAction: function(order) { root.settings.setProjectOrder(order) }
                        }
                    }
                }

                // The agent settings section: the agent preferences feature's section (its view
                // with this opening's section) around the host settings; the backends stand only
                // while this machine hosts work or a host is connected. Without the feature, the
                // host settings alone.
                Column {
                    id: agentControls
                    objectName: "trevix-code-global-settings-agent-controls"
                    readonly property bool available: root.settings.agentSettingsAvailable
                    width: parent.width
                    spacing: 12
                    Component {
                        id: hostSettings
                        HostSettings { hosts: root.settings.hosts }
                    }
                    Loader {
                        objectName: "trevix-code-agent-preferences"
                        width: parent.width
                        active: root.settings.agentSection !== null
                        source: root.settings.agentSectionView
                        onLoaded: {
                            item.section = root.settings.agentSection
                            item.hostSettings = Qt.binding(function() {
                                return root.settings.hosts !== null ? hostSettings : null
                            })
                            item.showsBackends = Qt.binding(function() {
                                return agentControls.available
                            })
                        }
                    }
                    Loader {
                        width: parent.width
                        active: root.settings.agentSection === null && root.settings.hosts !== null
                        sourceComponent: hostSettings
                    }
                }

                Column {
                    width: parent.width
                    spacing: 8
                    Text {
                        objectName: "trevix-code-sign-out-error"
                        visible: root.settings.signOutFailed
                        width: parent.width
                        style: Quilm.bodyStyle(AppTheme.palette, root.failureRed)
                        value: root.settings.signOutFailedText
                    }
                    Pressable {
                        objectName: "trevix-code-sign-out"
                        width: parent.width
                        height: 52
                        enabled: !root.settings.signingOut
                        action: root.settings.signingOut ? null
                                                          : function() { root.settings.signOut() }
                        Accessible.role: Accessible.Button
                        Rectangle {
                            anchors.fill: parent
                            radius: 16
                            color: AppTheme.palette.fill
                            Row {
                                x: 14
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 11
                                Icon { glyph: 0xe9ba; size: 22; color: AppTheme.palette.text }  // logout
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    style: Quilm.textStyle(0, 600, AppTheme.palette.text)
                                    value: root.settings.signOutLabel
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: Component {
        Text {
            objectName: "trevix-code-global-settings-error"
            visible: root.settings.failureFooter !== ""
            leftPadding: 20
            rightPadding: 20
            topPadding: 10
            bottomPadding: 4
            style: Quilm.textStyle(12, 0, "#FFE05B57")
            value: root.settings.failureFooter
        }
    }
}
