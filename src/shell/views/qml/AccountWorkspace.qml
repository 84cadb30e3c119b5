import QtQuick
import QtQuick as QQ
import QtQuick.Layouts
import Quilm

// The signed-in account's features, a column filling the width: the workspace data notice while
// one of project setup's streams last failed, the update banner's place in a process that may
// install updates, then, filling the rest, the panels, inside the selected project's repository
// gate when a backend project is selected. What stands is decided by `launch`.
Page {
    id: root
    objectName: "trevix-code-workspace"
    required property var launch

    Component {
        id: dataNoticeText
        Rectangle {
            objectName: "trevix-code-workspace-data-notice"
            property string text
            implicitHeight: noticeText.implicitHeight + 20
            color: AppTheme.palette.surface
            Text {
                id: noticeText
                anchors.fill: parent
                anchors.margins: 10
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                value: parent.text
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The data notice: the projects feature's view when the program brings it, else its
        // text on the surface.
        Loader {
            id: dataNotice
            objectName: "trevix-code-workspace-data-notice-slot"
            active: root.launch.dataNoticeText !== ""
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: active && item ? item.implicitHeight : 0
            Component.onCompleted: {
                if (root.launch.dataNoticeView.toString() !== "")
                    dataNotice.source = root.launch.dataNoticeView
                else
                    dataNotice.sourceComponent = dataNoticeText
            }
            onLoaded: item.text = Qt.binding(function() { return root.launch.dataNoticeText })
            FailedViewLoader { target: dataNotice; failures: root.launch }
        }

        Loader {
            id: banner
            objectName: "trevix-code-update-banner-slot"
            active: root.launch.showsUpdateBanner && root.launch.updateBanner !== null
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: active && item ? item.implicitHeight : 0
            sourceComponent: FoundationUpdateBanner { banner: root.launch.updateBanner }
        }

        // The repository gate comes with the projects feature; its place stands around the panels.
        Item {
            objectName: root.launch.gatesRepository ? "trevix-code-repository-gate"
                                                    : "trevix-code-account-panels"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Loader {
                id: shell
                objectName: "trevix-code-workspace-shell-slot"
                anchors.fill: parent
                active: root.launch.shellKey !== ""
                sourceComponent: WorkspaceShell {
                    workspace: root.launch.workspace
                    failures: root.launch
                }
                // Another project or another account's graph: the shell's views start afresh
                // (pane widths, overlays, scroll positions), over the same workspace state.
                Connections {
                    target: root.launch
                    function onShellKeyChanged() {
                        if (!shell.active) return
                        shell.active = false
                        shell.active = Qt.binding(function() { return root.launch.shellKey !== "" })
                    }
                }
            }
        }
    }
}
