import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm
import TrevixShell

// The app preview's own workspace: without feature bindings an empty view of 0 × 0; otherwise the
// app layout scope, the preview's palette (dark or light, animated linearly over 200 ms), the
// Material bridge, and a navigator of its own whose page is the workspace shell. The page offers
// the shell the palette's mode where it stands and the toggle to the other one. `preview` is the
// AppPreview this surface shows.
Item {
    id: root
    objectName: "trevix-code-embedded-surface"
    required property var preview
    readonly property bool showsWorkspace: surface.workspace !== null

    EmbeddedRivuSurfaceView {
        id: surface
        preview: root.preview
    }

    Item {
        objectName: "trevix-code-preview-empty"
        visible: !root.showsWorkspace
        width: 0
        height: 0
    }

    Loader {
        objectName: "trevix-code-preview-workspace"
        anchors.fill: parent
        active: root.showsWorkspace
        sourceComponent: AppScope {
            objectName: "trevix-code-preview-app-scope"

            AnimatedTheme {
                objectName: "trevix-code-preview-theme"
                anchors.fill: parent
                duration: 200
                target: surface.dark ? Quilm.darkPalette : Quilm.lightPalette

                MaterialSurface {
                    anchors.fill: parent

                    Controls.StackView {
                        objectName: "trevix-code-preview-navigator"
                        anchors.fill: parent
                        focus: true
                        initialItem: workspacePage
                    }
                }
            }
        }
    }

    Component {
        id: workspacePage
        Item {
            id: page
            objectName: "trevix-code-preview-workspace-page"
            // The shell's theme mode and toggle, read from the palette in effect here.
            readonly property bool dark: AppTheme.palette.dark
            function toggleTheme() { surface.toggleTheme(page.dark) }

            WorkspaceShell {
                anchors.fill: parent
                workspace: surface.workspace
            }
        }
    }
}
