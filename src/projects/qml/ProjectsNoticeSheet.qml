import QtQuick
import Quilm

// A one-button notice of the projects feature (New project could not start).
ConfirmationSheet {
    objectName: "trevix-code-new-project-notice"
    destructive: false
    confirmKey: "trevix-code-new-project-notice-done"
    cancelKey: "trevix-code-new-project-notice-cancel"
}
