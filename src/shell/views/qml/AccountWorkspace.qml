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

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The projects feature's notice in its least form: the catalogue's text on the surface.
        Rectangle {
            objectName: "trevix-code-workspace-data-notice"
            visible: root.launch.dataNoticeText !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? noticeText.implicitHeight + 20 : 0
            color: AppTheme.palette.surface
            Text {
                id: noticeText
                anchors.fill: parent
                anchors.margins: 10
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                value: root.launch.dataNoticeText
            }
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
                anchors.fill: parent
                active: root.launch.workspace !== null
                sourceComponent: WorkspaceShell { workspace: root.launch.workspace }
            }
        }
    }
}
