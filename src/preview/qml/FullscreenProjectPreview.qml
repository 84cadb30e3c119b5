import QtQuick
import Quilm

// The project's preview over the whole window (a FullscreenProjectPreview): the page with no
// chrome, the loading surface until it is loaded, the failure cover with its retry, and the exit
// sheet that three quick taps or the page's close request open. Presses are watched passively,
// so they stay the page's. It lies over the whole workspace shell, inside the themes around it.
Item {
    id: root
    required property var preview
    required property var metrics
    // What it covers (the workspace shell), given by the place that shows it.
    required property Item cover
    // The right panel's preview, whose project colour is the loading views' accent.
    property var panel: null
    parent: root.cover
    anchors.fill: parent
    z: 1000
    visible: root.preview.shown

    Rectangle {
        objectName: "trevix-code-fullscreen-preview"
        anchors.fill: parent
        color: AppTheme.palette.background
        // Presses do not fall through to the workspace under it.
        MouseArea { anchors.fill: parent }

        Browser {
            anchors.fill: parent
            visible: root.preview.browser !== null
            model: root.preview.browser
            metrics: root.metrics
            title: root.preview.labels.title
        }
        PreviewLoadingSurface {
            objectName: "preview-loading-surface"
            anchors.fill: parent
            metrics: root.metrics
            title: root.preview.labels.title
            label: root.preview.loadingLabel
            accent: root.panel ? root.panel.accent : "transparent"
            animated: root.preview.shown && root.preview.loadingShown
            opacity: root.preview.loadingShown ? 1 : 0
            enabled: root.preview.loadingShown
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: root.metrics.fade } }
        }
        Rectangle {
            objectName: "trevix-code-fullscreen-preview-failure"
            anchors.fill: parent
            visible: root.preview.failed
            color: AppTheme.palette.background
            Column {
                anchors.centerIn: parent
                width: parent.width - 2 * root.metrics.loadingPadding
                spacing: root.metrics.failureGap
                Text {
                    width: parent.width
                    align: Text.AlignHCenter
                    value: root.preview.labels.failed
                    style: Quilm.textStyle(0, 0, AppTheme.palette.text)
                }
                Button {
                    anchors.horizontalCenter: parent.horizontalCenter
                    action: function() { root.preview.retry() }
                    ButtonLabel { value: root.preview.labels.retry }
                }
            }
        }
        Rectangle {
            objectName: "trevix-code-preview-exit"
            anchors.fill: parent
            visible: root.preview.confirmingExit
            color: "#66000000"
            MouseArea { anchors.fill: parent }
            Rectangle {
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * root.metrics.loadingPadding,
                                root.metrics.loadingMaximumWidth)
                height: sheet.implicitHeight + 2 * root.metrics.loadingPadding
                radius: root.metrics.loadingPadding
                color: AppTheme.palette.surface
                Column {
                    id: sheet
                    anchors.centerIn: parent
                    width: parent.width - 2 * root.metrics.loadingPadding
                    spacing: root.metrics.noteGap
                    Text {
                        width: parent.width
                        value: root.preview.labels.exitTitle
                        style: Quilm.titleStyle(AppTheme.palette)
                    }
                    Text {
                        width: parent.width
                        value: root.preview.labels.exitDescription
                        style: Quilm.textStyle(0, 0, AppTheme.palette.secondaryText)
                    }
                    Button {
                        objectName: "trevix-code-preview-exit-confirm"
                        width: parent.width
                        action: function() { root.preview.answerExit(true) }
                        ButtonLabel { value: root.preview.labels.exitConfirm }
                    }
                    Button {
                        objectName: "trevix-code-preview-exit-cancel"
                        width: parent.width
                        variant: ButtonVariant.Outlined
                        action: function() { root.preview.answerExit(false) }
                        ButtonLabel { value: root.preview.labels.continue }
                    }
                }
            }
        }
    }

    PreviewDismissHintSheet {
        anchors.fill: parent
        sheet: root.preview.hint
        metrics: root.metrics
    }

    // Over everything and holding nothing, so that every press passes it on.
    Item {
        anchors.fill: parent
        PointHandler {
            target: null
            grabPermissions: PointerHandler.ApprovesTakeOverByAnything
            onGrabChanged: function(transition, point) {
                if (transition === PointerDevice.GrabPassive)
                    root.preview.pointerDown(point.id, point.scenePosition.x, point.scenePosition.y)
                else if (transition === PointerDevice.UngrabPassive)
                    root.preview.pointerUp(point.id, point.scenePosition.x, point.scenePosition.y)
                else if (transition === PointerDevice.CancelGrabPassive)
                    root.preview.pointerCancel(point.id)
            }
        }
    }
}
