import QtQuick
import QtQuick.Dialogs
import Quilm

// The projects feature's part of the left panel: the project list of `scope` (a ProjectsScope),
// and the sheets, notices and the desktop's folder dialog that the scope asks for. A row that
// opens its project closes the left panel while it floats over the workspace.
//
// The sheets are made from the scope's components, over the window's outermost item: the left
// panel may make this view anew while a sheet shows (when the workspace is laid out again), and a
// sheet made here would stop working with it.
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

    FolderDialog {
        id: folderDialog
        objectName: "trevix-code-folder-dialog"
        // Made before the view stands in its window: the dialog opens over the view's window.
        parentWindow: root.Window.window
        onAccepted: root.scope.answerFolder(folderDialog.selectedFolder)
        onRejected: root.scope.answerFolder("")
    }

    // The item below the window's content item that holds this view: it stays while the window
    // shows, and the theme and the navigator are found from it.
    function sheetPlace() {
        let item = root
        while (item.parent && item.parent !== root.Window.contentItem) item = item.parent
        return item
    }
    function openSheet(file, properties, closed) {
        const route = ModalSheet.open(root.sheetPlace(), root.scope.sheetComponent(root, file),
                                      { useRootNavigator: true, barrierColor: "#99000000",
                                        properties: properties },
                                      closed)
        if (!route) closed(undefined)
    }

    Connections {
        target: root.scope
        function onNewProjectSheetRequested(sheet) {
            const scope = root.scope
            root.openSheet("NewProjectSheet.qml", { sheet: sheet, scope: scope },
                           function() { scope.sheetClosed(sheet) })
        }
        function onConnectionSheetRequested(sheet) {
            const scope = root.scope
            root.openSheet("RepositoryConnectionSheet.qml", { sheet: sheet },
                           function() { scope.sheetClosed(sheet) })
        }
        function onSettingsSheetRequested(sheet) {
            const scope = root.scope
            root.openSheet("ProjectSettingsSheet.qml", { sheet: sheet, scope: scope },
                           function() { scope.sheetClosed(sheet) })
        }
        function onHostFolderPickerRequested(picker) {
            const scope = root.scope
            root.openSheet("HostFolderPickerSheet.qml", { picker: picker },
                           function(path) { scope.hostFolderChosen(picker, path) })
        }
        function onNoticeRequested(title, message, closeLabel, confirmLabel) {
            root.openSheet("ProjectsNoticeSheet.qml",
                           { title: title, body: message, cancelLabel: closeLabel,
                             confirmLabel: confirmLabel },
                           function() {})
        }
        function onFolderDialogRequested(initialFolder) {
            if (initialFolder.toString() !== "") folderDialog.currentFolder = initialFolder
            folderDialog.open()
        }
    }
}
