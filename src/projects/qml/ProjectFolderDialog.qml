import QtQuick
import QtQuick.Dialogs

// The desktop's folder dialog of the projects scope: its answer goes to `scope`, an empty one
// when the user cancelled.
FolderDialog {
    id: dialog
    objectName: "trevix-code-folder-dialog"
    required property var scope
    onAccepted: dialog.scope.answerFolder(dialog.selectedFolder)
    onRejected: dialog.scope.answerFolder("")
}
