import QtQuick
import QtQuick as QQ
import Quilm

// The sheet in which a Mac in client mode chooses its host: an action sheet titled "Choose Host"
// whose body lists the account's other hosts (available or offline; only an available one, and
// only while no selection runs, can be chosen), then what went wrong, then the discovery retry.
// Open it with ModalSheet.open(context, component, {properties: {hosts: ...}}).
ActionSheet {
    id: root
    objectName: "trevix-code-host-connection-sheet"
    required property var hosts
    title: hosts.sheetTitle
    closeLabel: hosts.closeLabel
    onClose: function() { ModalSheetDragScope.route.pop() }

    body: Component {
        ModalSheetScrollView {
            Column {
                x: 24
                width: root.width - 48
                topPadding: 24
                bottomPadding: 24
                spacing: 12

                Repeater {
                    model: root.hosts.hosts
                    delegate: SelectionButton {
                        required property var modelData
                        objectName: "trevix-code-host-" + modelData.id
                        width: parent.width
                        title: modelData.name
                        subtitle: modelData.subtitle
                        selected: modelData.selected
                        enabled: modelData.enabled
                        onPressed: function() { root.hosts.select(modelData.id) }
                    }
                }

                Text {
                    objectName: "trevix-code-host-connection-none"
                    visible: root.hosts.showNone
                    width: parent.width
                    value: root.hosts.noneLabel
                    style: Quilm.bodyStyle(AppTheme.palette)
                }
                Text {
                    objectName: "trevix-code-host-connection-save-failed"
                    visible: root.hosts.saveFailed
                    width: parent.width
                    value: root.hosts.saveFailedLabel
                    style: Quilm.bodyStyle(AppTheme.palette,
                                           root.hosts.errorColor(AppTheme.palette.dark))
                }
                Text {
                    objectName: "trevix-code-host-connection-failure"
                    visible: root.hosts.failure !== ""
                    width: parent.width
                    value: root.hosts.failure
                    style: Quilm.bodyStyle(AppTheme.palette,
                                           root.hosts.errorColor(AppTheme.palette.dark))
                }
                Button {
                    objectName: "trevix-code-host-discovery-retry"
                    size: ButtonSize.Small
                    onPrimaryFilled: true
                    enabled: !root.hosts.retrying
                    action: function() { root.hosts.retryDiscovery() }
                    Row {
                        spacing: 6
                        ButtonLabel { value: root.hosts.retryDiscoveryLabel }
                        ThinkingIndicator {
                            visible: root.hosts.retrying
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }
}
