import QtQuick
import QtQuick as QQ
import Quilm

// This machine's mode: the header ("This Device"), a Host or Client segmented control that
// ignores input while busy, the progress while the mode changes, and the failure with retry.
Column {
    id: root
    objectName: "trevix-code-host-mode-control"
    required property var hosts
    spacing: 12

    Row {
        spacing: 11
        Icon { glyph: 0xe30a; size: 22; color: AppTheme.palette.text }  // computer
        Text {
            anchors.verticalCenter: parent.verticalCenter
            value: root.hosts.thisDeviceLabel
            maxLines: 1
            elide: QQ.Text.ElideRight
            style: Quilm.bodyStyle(AppTheme.palette).merge(Quilm.textStyle(0, 600))
        }
    }

    SegmentedControl {
        objectName: "trevix-code-host-mode"
        width: root.width
        enabled: !root.hosts.busy
        value: root.hosts.hosting
        items: [{ value: true, label: root.hosts.hostModeLabel },
                { value: false, label: root.hosts.clientModeLabel }]
        onChangedAction: function(hosting) { root.hosts.choose(hosting) }
    }

    Row {
        objectName: "trevix-code-host-mode-progress"
        visible: root.hosts.busy
        spacing: 6
        Text {
            value: root.hosts.switchingLabel
            style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                        .merge(Quilm.textStyle(12, 0))
        }
        ThinkingIndicator {
            anchors.verticalCenter: parent.verticalCenter
            dotSize: 6
        }
    }

    Column {
        objectName: "trevix-code-host-mode-failure"
        visible: root.hosts.settingsFailure !== ""
        width: root.width
        spacing: 6
        Text {
            width: parent.width
            value: root.hosts.settingsFailure
            style: Quilm.bodyStyle(AppTheme.palette, root.hosts.errorColor(AppTheme.palette.dark))
        }
        Button {
            textOnly: true
            size: ButtonSize.Small
            enabled: !root.hosts.busy
            action: function() { root.hosts.retry() }
            ButtonLabel { value: root.hosts.retryLabel }
        }
    }
}
