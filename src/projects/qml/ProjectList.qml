import QtQuick
import QtQuick as QQ
import Quilm

// The left panel's project list: the heading, the New project control, the creation and deletion
// failure notices (creation first), the status line while the list is empty, then one row per
// project in list order. `scope` is a ProjectsScope.
QQ.ListView {
    id: root
    objectName: "trevix-code-project-list"
    required property var scope
    // Run after a row opened its project (the left panel closes its overlay).
    property var projectOpened: null

    clip: true
    spacing: 8
    boundsBehavior: Flickable.StopAtBounds
    model: root.scope.rows

    header: Column {
        width: root.width
        spacing: 10
        bottomPadding: 10

        Text {
            objectName: "trevix-code-project-list-heading"
            width: parent.width
            value: root.scope.heading
            style: Quilm.textStyle(13, 600, AppTheme.palette.secondaryText)
        }
        LeftPanelNewProjectButton {
            width: parent.width
            label: root.scope.newProjectLabel
            pressAction: function() { root.scope.openNewProject() }
        }
        ProjectOperationFailureNotice {
            objectName: "trevix-code-project-creation-failure"
            visible: root.scope.showsCreationFailure
            width: parent.width
            title: root.scope.creationFailureTitle
            text: root.scope.creationFailureText
            dismissLabel: root.scope.dismissLabel
            dismissAction: function() { root.scope.dismissCreationFailure() }
        }
        ProjectOperationFailureNotice {
            objectName: "trevix-code-project-deletion-failure"
            visible: root.scope.showsDeletionFailure
            width: parent.width
            title: root.scope.deletionFailureTitle
            titleLines: 1
            text: root.scope.deletionFailureText
            dismissLabel: root.scope.dismissLabel
            dismissAction: function() { root.scope.dismissDeletionFailure() }
        }
        Row {
            objectName: "trevix-code-project-catalog-status"
            visible: root.scope.showsStatus
            spacing: 8
            topPadding: 6
            Icon {
                glyph: root.scope.loading ? 0xe627 : 0xe2c1  // sync, cloud_off
                size: 18
                color: AppTheme.palette.secondaryText
            }
            Text {
                objectName: "trevix-code-project-catalog-status-text"
                anchors.verticalCenter: parent.verticalCenter
                value: root.scope.statusText
                style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
            }
        }
    }

    delegate: ProjectRow {
        width: root.width
        openAction: function(projectId) {
            root.scope.openRow(projectId)
            if (root.projectOpened) root.projectOpened()
        }
        settingsAction: function(projectId) { root.scope.openRowSettings(projectId) }
    }
}
