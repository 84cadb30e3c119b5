import QtQuick
import Quilm

// The Sketches area: the page stack of its scope (the gallery, with the open sketch's editor page
// on top), fading between pages, nothing while the stack is empty. Its item is where the area's
// sheets open.
Item {
    id: root
    objectName: "trevix-code-sketch-workspace"
    required property var scope

    Component.onCompleted: {
        root.scope.context = root
        root.scope.setPageComponents(galleryPage, editorPage)
    }
    Component.onDestruction: root.scope.setPageComponents(null, null)

    WorkspaceNavigator {
        anchors.fill: parent
        controller: root.scope.navigation
        fade: !Quilm.animationsDisabled
    }

    Component {
        id: galleryPage
        SketchesWorkspace { scope: root.scope }
    }

    Component {
        id: editorPage
        DesignEditor { scope: root.scope }
    }
}
