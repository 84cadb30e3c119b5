import QtQuick
import Quilm

// The projects feature's part of the left panel: the project list of `scope` (a ProjectsScope),
// and the sheets, notices and the desktop's folder dialog that the scope asks for. A row that
// opens its project closes the left panel while it floats over the workspace.
//
// The sheets are made from the scope's components, over the window's outermost item: the left
// panel may make this view anew while a sheet shows (when the workspace is laid out again), and a
// sheet made here would stop working with it. So is the folder dialog, which the scope keeps.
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
            const scope = root.scope
            let dialog = scope.folderDialog
            if (!dialog) {
                // Like the sheets, over the window's outermost item and from the scope's
                // component: a dialog of this view would go, unanswered, with it.
                const component = scope.sheetComponent(root, "ProjectFolderDialog.qml")
                dialog = component ? component.createObject(root.sheetPlace(),
                                                            { scope: scope,
                                                              parentWindow: root.Window.window })
                                   : null
                if (!dialog) {
                    scope.answerFolder("")
                    return
                }
                scope.folderDialog = dialog
            }
            if (initialFolder.toString() !== "") dialog.currentFolder = initialFolder
            dialog.open()
        }
    }
}
