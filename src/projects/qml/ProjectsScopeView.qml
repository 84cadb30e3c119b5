import QtQuick
import QtQuick.Dialogs
import Quilm

// The projects feature's part of the left panel: the project list of `scope` (a ProjectsScope),
// and the sheets, notices and the desktop's folder dialog that the scope asks for. A row that
// opens its project closes the left panel while it floats over the workspace.
Item {
    id: root
    objectName: "trevix-code-projects-scope"
    required property var scope

    ProjectList {
        anchors.fill: parent
        scope: root.scope
        projectOpened: function() {
            if (WorkspaceScope.present && !WorkspaceScope.layout.leftDocked
                    && WorkspaceScope.controller)
                WorkspaceScope.controller.close(0)
        }
    }

    Component {
        id: newProjectSheet
        NewProjectSheet { scope: root.scope }
    }
    Component {
        id: connectionSheet
        RepositoryConnectionSheet {}
    }
    Component {
        id: settingsSheet
        ProjectSettingsSheet { scope: root.scope }
    }
    Component {
        id: hostFolderPicker
        HostFolderPickerSheet {}
    }
    Component {
        id: notice
        ConfirmationSheet {
            objectName: "trevix-code-new-project-notice"
            destructive: false
            confirmKey: "trevix-code-new-project-notice-done"
            cancelKey: "trevix-code-new-project-notice-cancel"
        }
    }

    FolderDialog {
        id: folderDialog
        objectName: "trevix-code-folder-dialog"
        // Made before the view stands in its window: the dialog opens over the view's window.
        parentWindow: root.Window.window
        onAccepted: root.scope.answerFolder(folderDialog.selectedFolder)
        onRejected: root.scope.answerFolder("")
    }

    function openSheet(component, sheet) {
        const route = ModalSheet.open(root, component,
                                      { useRootNavigator: true, barrierColor: "#99000000",
                                        properties: { sheet: sheet } },
                                      function() { root.scope.sheetClosed(sheet) })
        if (!route) root.scope.sheetClosed(sheet)
    }

    Connections {
        target: root.scope
        function onNewProjectSheetRequested(sheet) { root.openSheet(newProjectSheet, sheet) }
        function onConnectionSheetRequested(sheet) { root.openSheet(connectionSheet, sheet) }
        function onSettingsSheetRequested(sheet) { root.openSheet(settingsSheet, sheet) }
        function onHostFolderPickerRequested(picker) {
            const route = ModalSheet.open(root, hostFolderPicker,
                                          { useRootNavigator: true, barrierColor: "#99000000",
                                            properties: { picker: picker } },
                                          function(path) { root.scope.hostFolderChosen(picker, path) })
            if (!route) root.scope.hostFolderChosen(picker, undefined)
        }
        function onNoticeRequested(title, message, closeLabel, confirmLabel) {
            ModalSheet.open(root, notice,
                            { useRootNavigator: true, barrierColor: "#99000000",
                              properties: { title: title, body: message, cancelLabel: closeLabel,
                                            confirmLabel: confirmLabel } })
        }
        function onFolderDialogRequested(initialFolder) {
            if (initialFolder.toString() !== "") folderDialog.currentFolder = initialFolder
            folderDialog.open()
        }
    }
}
