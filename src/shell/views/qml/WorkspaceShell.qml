import QtQuick
import QtQuick.Controls as Controls
import Quilm
import TrevixShell

// The signed-in workspace: projects on the left, the conversation in the middle, the work board
// and preview on the right, in the design system's scaffold. The shell tells the workspace what
// only the views know (the app scope's mobile flag, whether the right pane shows and is the one
// in front); the chat and board views are other features', brought by the program, and stand
// as placeholders without it.
Item {
    id: root
    objectName: "trevix-code-workspace-shell"
    required property var workspace
    // Where a view that fails to load finds the engine's failure view (the window's LaunchView).
    property var failures: null
    readonly property bool mobile: AppScope.mobile

    Binding { target: root.workspace; property: "mobile"; value: root.mobile }
    Binding {
        target: root.workspace
        property: "rightPaneVisible"
        value: scaffold.rightDocked || scaffold.activeOverlay === 1
    }
    Binding {
        target: root.workspace
        property: "rightActive"
        value: scaffold.rightDocked ? scaffold.activeOverlay < 0 : scaffold.activeOverlay === 1
    }

    // The system overlay style for the palette's background: the bars stay transparent and their
    // icons read on the workspace behind them.
    readonly property bool overlayLightIcons: root.workspace.overlayLightIcons(AppTheme.palette.background)

    WorkspaceController { id: panes; objectName: "trevix-code-workspace-controller" }

    Component {
        id: chatPlaceholder
        WorkspacePlaceholder { objectName: "trevix-code-chat-page" }
    }

    Rectangle {
        objectName: "trevix-code-workspace-page"
        anchors.fill: parent
        color: AppTheme.palette.background
    }

    // A keyboard raised by a route over the workspace leaves the workspace as it was. Every route
    // above it covers it: the settings sheet, and whatever the window's overlay holds (the other
    // sheets, dialogs, the lightbox; a tooltip for as long as it shows, which changes nothing
    // without a keyboard).
    WorkspaceKeyboardViewport {
        id: keyboard
        objectName: "trevix-code-workspace-keyboard-viewport"
        anchors.fill: parent
        keyboardInset: Quilm.media.keyboardInset
        padding: Quilm.media.safeAreaBottom
        covered: root.workspace.settingsOpen
                 || (Controls.Overlay.overlay !== null && Controls.Overlay.overlay.children.length > 0)

        WorkspaceScaffold {
            id: scaffold
            anchors.fill: parent
            // The page resizes its body for the keyboard's inset.
            anchors.bottomMargin: keyboard.bottomInset
            keyPrefix: "trevix-code"
            controller: panes
            leftPane: Component {
                LeftPanel {
                    workspace: root.workspace
                    failures: root.failures
                    property string presentation
                }
            }
            rightPane: Component {
                RightPanel { workspace: root.workspace; failures: root.failures }
            }
            body: Component {
                Loader {
                    id: chat
                    property var layout
                    property var controller
                    readonly property url view: root.workspace.chatView
                    readonly property var page: root.workspace.chatPage
                    onViewChanged: load()
                    onPageChanged: load()
                    Component.onCompleted: load()
                    // The chat page follows the panes beside it and opens and closes them.
                    onLayoutChanged: if (chat.page && chat.item) chat.item.layout = chat.layout
                    onControllerChanged: if (chat.page && chat.item) chat.item.controller = chat.controller
                    function load() {
                        if (chat.page && chat.view.toString() !== "")
                            chat.setSource(chat.view, { page: chat.page, layout: chat.layout,
                                                        controller: chat.controller })
                        else
                            chat.sourceComponent = chatPlaceholder
                    }
                    FailedViewLoader { target: chat; failures: root.failures }
                }
            }
        }
    }
}
