import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm
import TrevixShell

// The app preview's own workspace: without feature bindings an empty view of 0 × 0; otherwise the
// app layout scope, the preview's palette (dark or light, animated linearly over 200 ms), the
// Material bridge, and a navigator of its own (arrow keys move focus in it and stop at its edges)
// whose page is the workspace shell. The page offers the shell the palette's mode where it stands
// and the toggle to the other one. `preview` is the AppPreview this surface shows.
Item {
    id: root
    objectName: "trevix-code-embedded-surface"
    required property var preview
    readonly property bool showsWorkspace: surface.workspace !== null
    readonly property alias view: surface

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
            id: scope
            objectName: "trevix-code-preview-app-scope"
            // The workspace this subtree was built for: the surface lets go of it before the
            // subtree goes, and the shell keeps reading the one it was given until then.
            property var workspace: null
            Component.onCompleted: scope.workspace = surface.workspace

            AnimatedTheme {
                objectName: "trevix-code-preview-theme"
                anchors.fill: parent
                duration: 200
                target: surface.dark ? Quilm.darkPalette : Quilm.lightPalette

                MaterialSurface {
                    anchors.fill: parent

                    // Arrow keys move focus in the preview's own pages, never past an edge.
                    DirectionalFocusScope {
                        anchors.fill: parent

                        Controls.StackView {
                            objectName: "trevix-code-preview-navigator"
                            anchors.fill: parent
                            focus: true
                            initialItem: Item {
                                id: page
                                objectName: "trevix-code-preview-workspace-page"
                                // The shell's theme mode and toggle, read from the palette
                                // in effect here.
                                readonly property bool dark: AppTheme.palette.dark
                                function toggleTheme() { surface.toggleTheme(page.dark) }

                                Loader {
                                    anchors.fill: parent
                                    active: scope.workspace !== null
                                    sourceComponent: WorkspaceShell { workspace: scope.workspace }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
