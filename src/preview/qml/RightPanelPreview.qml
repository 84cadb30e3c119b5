import QtQuick
import QtQuick.Layouts
import Quilm
import TrevixDeviceFrame

// The right panel's Preview tab: the selected project's page in a phone frame, covered by the
// landing until the page is ready, above the reload and phone-link controls. What stands is the
// scope's (a RightPanelPreview); this lays it out.
Item {
    id: root
    required property var scope
    property bool shown: false
    property bool interactive: false
    readonly property var m: root.scope.metrics
    readonly property var labels: root.scope.labels

    Binding { target: root.scope; property: "shown"; value: root.shown }
    Binding { target: root.scope; property: "interactive"; value: root.interactive }
    Binding { target: root.scope; property: "dark"; value: AppTheme.palette.dark }

    Item {
        objectName: root.scope.containerKey
        anchors.fill: parent

        Item {
            id: phoneBox
            anchors {
                left: parent.left; right: parent.right; top: parent.top; bottom: controls.top
                leftMargin: root.m.phoneLeft; rightMargin: root.m.phoneRight
                topMargin: root.m.phoneTop; bottomMargin: root.m.phoneBottom
            }
            readonly property real fit: root.scope.phoneScale(width, height)
            onFitChanged: root.scope.setPageScale(fit)
            Component.onCompleted: root.scope.setPageScale(fit)

            TrevixDeviceFrame {
                id: frame
                objectName: "trevix-code-panel-preview-device"
                anchors.centerIn: parent
                scale: phoneBox.fit
                visible: phoneBox.fit > 0
                profileId: "iphone-17"
                bodyColor: root.m.bezelColor
                screenColor: AppTheme.palette.background
                chromeColor: AppTheme.palette.text
                Accessible.name: root.labels.device

                Item {
                    anchors.fill: parent
                    Browser {
                        anchors.fill: parent
                        visible: root.scope.browser !== null
                        model: root.scope.browser
                        metrics: root.m
                        title: root.scope.title
                    }
                    PreviewLoadingSurface {
                        objectName: "trevix-code-panel-preview-landing"
                        anchors.fill: parent
                        metrics: root.m
                        title: root.scope.title
                        label: root.scope.status
                        mode: root.scope.mode
                        accent: root.scope.accent
                        animated: root.shown && root.scope.landingShown
                        opacity: root.scope.landingShown ? 1 : 0
                        enabled: root.scope.landingShown
                        visible: opacity > 0
                        Behavior on opacity { NumberAnimation { duration: root.m.fade } }
                        action: root.scope.action === "setup" ? setupAction
                                : root.scope.action === "retry" ? retryAction
                                : root.scope.action === "nesting" ? nestingNote : null
                    }
                }
            }
        }

        Row {
            id: controls
            objectName: "trevix-code-panel-preview-controls"
            anchors {
                horizontalCenter: parent.horizontalCenter; bottom: parent.bottom
                bottomMargin: root.m.controlsBottom
            }
            height: root.m.controlsHeight
            spacing: root.m.controlGap
            scale: Math.min(1, (root.width - 2 * root.m.controlsSide) / Math.max(1, implicitWidth))

            PanelPreviewAction {
                objectName: "trevix-code-reload-panel-preview"
                metrics: root.m
                glyph: 0xe5d5  // refresh
                label: root.labels.reload
                enabled: root.scope.canReload
                action: function() { root.scope.reload() }
            }
            PanelPreviewAction {
                objectName: "trevix-code-copy-phone-preview-link"
                visible: root.scope.linkControl
                metrics: root.m
                glyph: 0xe80d  // share
                label: root.scope.copyLabel
                tooltip: root.scope.copyDescription
                enabled: root.scope.copyEnabled
                action: function() { root.scope.copyLink() }
            }
            PanelPreviewAction {
                objectName: "trevix-code-stop-phone-preview-link"
                visible: root.scope.linkControl && root.scope.stopShown
                metrics: root.m
                glyph: 0xe047  // stop
                label: root.labels.stop
                tooltip: root.labels.stopDescription
                enabled: root.scope.stopEnabled
                action: function() { root.scope.stopLink() }
            }
        }
    }

    Component {
        id: setupAction
        Column {
            objectName: "panel-preview-setup"
            spacing: root.m.noteGap
            Button {
                objectName: "trevix-code-setup-preview"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.scope.setupShown
                size: ButtonSize.Small
                roundEdges: true
                enabled: root.scope.setupEnabled
                action: function() { root.scope.requestSetup() }
                ButtonLabel { value: root.labels.setup }
            }
            PanelPreviewNote { metrics: root.m; value: root.scope.setupNote }
        }
    }
    Component {
        id: retryAction
        Button {
            objectName: "trevix-code-retry-panel-preview"
            size: ButtonSize.Small
            roundEdges: true
            action: function() { root.scope.reload() }
            ButtonLabel { value: root.labels.retry }
        }
    }
    Component {
        id: nestingNote
        PanelPreviewNote {
            objectName: "panel-preview-nesting"
            metrics: root.m
            value: root.labels.nesting
        }
    }
}
