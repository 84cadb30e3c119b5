import QtQuick
import Quilm

// The preview dismiss hint over what it covers (a PreviewDismissHintSheet): how to leave the
// fullscreen preview, with never remind, remind next time, optionally close, and continue; then,
// when never could not be saved, the notice that says so.
Item {
    id: root
    required property var sheet
    required property var metrics
    readonly property var labels: root.sheet.labels
    visible: root.sheet.open || root.sheet.noticeOpen

    Rectangle {
        anchors.fill: parent
        color: "#66000000"
        // The sheet is modal: nothing under it takes presses.
        MouseArea { anchors.fill: parent }
    }

    Rectangle {
        objectName: "trevix-code-preview-dismiss-hint"
        visible: root.sheet.open
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * root.metrics.loadingPadding,
                        root.metrics.loadingMaximumWidth)
        height: hint.implicitHeight + 2 * root.metrics.loadingPadding
        radius: root.metrics.loadingPadding
        color: AppTheme.palette.surface
        Column {
            id: hint
            anchors.centerIn: parent
            width: parent.width - 2 * root.metrics.loadingPadding
            spacing: root.metrics.noteGap
            Text {
                width: parent.width
                value: root.labels.title
                style: Quilm.titleStyle(AppTheme.palette)
            }
            Text {
                width: parent.width
                value: root.labels.description
                style: Quilm.textStyle(0, 0, AppTheme.palette.secondaryText)
            }
            Repeater {
                model: [
                    { key: "trevix-code-preview-dismiss-hint-never", glyph: 0xe7f6,
                      label: root.labels.never, choice: "suppress", shown: true },
                    { key: "trevix-code-preview-dismiss-hint-remind", glyph: 0xe7f4,
                      label: root.labels.remind, choice: "", shown: true },
                    { key: "trevix-code-preview-dismiss-hint-exit", glyph: 0xf1cf,
                      label: root.labels.close, choice: "close", shown: root.sheet.offersClose }
                ]
                delegate: Button {
                    required property var modelData
                    objectName: modelData.key
                    visible: modelData.shown
                    width: hint.width
                    variant: ButtonVariant.Outlined
                    size: ButtonSize.Small
                    action: function() { root.sheet.answer(modelData.choice) }
                    Row {
                        spacing: root.metrics.noteGap
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: modelData.glyph
                            size: root.sheet.iconSize
                            color: AppTheme.palette.accent
                        }
                        ButtonLabel {
                            anchors.verticalCenter: parent.verticalCenter
                            value: modelData.label
                        }
                    }
                }
            }
            Button {
                objectName: "trevix-code-preview-dismiss-hint-close"
                width: parent.width
                action: function() { root.sheet.answer("") }
                ButtonLabel { value: root.labels.continue }
            }
        }
    }

    Rectangle {
        objectName: "trevix-code-preview-reminder-notice"
        visible: root.sheet.noticeOpen && !root.sheet.open
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * root.metrics.loadingPadding,
                        root.metrics.loadingMaximumWidth)
        height: notice.implicitHeight + 2 * root.metrics.loadingPadding
        radius: root.metrics.loadingPadding
        color: AppTheme.palette.surface
        Column {
            id: notice
            anchors.centerIn: parent
            width: parent.width - 2 * root.metrics.loadingPadding
            spacing: root.metrics.noteGap
            Text {
                width: parent.width
                value: root.labels.noticeTitle
                style: Quilm.titleStyle(AppTheme.palette)
            }
            Text {
                width: parent.width
                value: root.labels.noticeDescription
                style: Quilm.textStyle(0, 0, AppTheme.palette.secondaryText)
            }
            Button {
                objectName: "trevix-code-preview-reminder-notice-close"
                width: parent.width
                action: function() { root.sheet.closeNotice() }
                ButtonLabel { value: root.labels.continue }
            }
        }
    }
}
