import QtQuick
import Quilm

// The workspace window's frame: a body between a left and a right pane. Panes dock beside the body
// when the window is wide enough (resized and collapsed by dragging their gutter), or else open as
// overlay panels from their edge. The decisions come from WorkspaceScaffoldBase; children below
// read them through `WorkspaceScope`.
//
// `leftPane` and `rightPane` are built once each and move between the docked slot and the overlay
// panel; their items get `presentation` ("persistent" or "overlay", following where they stand)
// and `controller` when they declare them. `body` is built once and
// gets `layout` and `controller` likewise.
WorkspaceScaffoldBase {
    id: root

    property Component leftPane
    property Component rightPane
    property Component body
    property string keyPrefix: "trevix-code"
    property color backgroundColor: AppTheme.palette.background
    readonly property var bodyPadding: layout.bodyPadding
    // An overlay panel shows (its layer takes pointers): the place for the shell's pointer
    // interceptor over platform views.
    readonly property bool overlayVisible: (leftOverlay.item ? leftOverlay.item.layerVisible : false)
                                           || (rightOverlay.item ? rightOverlay.item.layerVisible : false)

    function give(item, name, value) {
        if (item && name in item) item[name] = value
    }

    Rectangle {
        anchors.fill: parent
        color: root.backgroundColor
    }

    WorkspaceEdgeDragRegion {
        id: edges
        objectName: root.keyPrefix + "-edge-drag-region"
        anchors.fill: parent
        leftEnabled: !root.leftDocked && !root.resizingLeft && root.activeOverlay < 0
        rightEnabled: !root.rightDocked && !root.resizingRight && root.activeOverlay < 0
        onDragStarted: function(pane) { root.edgeDragStarted(pane) }
        onDragUpdated: function(pane, dx) { root.edgeDragUpdated(pane, dx) }
        onDragEnded: function(pane, velocity) { root.edgeDragEnded(pane, velocity) }
        onDragCancelled: function(pane) { root.edgeDragCancelled(pane) }

        // The docked slots animate their width, anchored at the window's edge; a surface stays
        // while its slot is open, so a pane that leaves the dock slides out with its content.
        Item {
            id: leftSlot
            objectName: root.keyPrefix + "-left-pane-animation"
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            width: root.leftSlotWidth
            clip: true
            WorkspacePaneSurface {
                id: leftSurface
                objectName: root.keyPrefix + "-persistent-left"
                x: root.gutter; y: root.gutter
                width: root.leftShownWidth
                height: parent.height - 2 * root.gutter
                visible: leftSlot.width > 0
            }
        }

        WorkspacePaneResizer {
            id: leftResizer
            objectName: root.keyPrefix + "-left-pane-resizer"
            scaffold: root
            pane: 0
            anchors { left: leftSlot.right; top: parent.top; bottom: parent.bottom }
            visible: root.leftDocked || root.resizingLeft
            width: visible ? root.resizerWidth : 0
        }

        Item {
            id: rightSlot
            objectName: root.keyPrefix + "-right-pane-animation"
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            width: root.rightSlotWidth
            clip: true
            WorkspacePaneSurface {
                id: rightSurface
                objectName: root.keyPrefix + "-persistent-right"
                x: parent.width - root.gutter - width; y: root.gutter
                width: root.rightShownWidth
                height: parent.height - 2 * root.gutter
                visible: rightSlot.width > 0
            }
        }

        WorkspacePaneResizer {
            id: rightResizer
            objectName: root.keyPrefix + "-right-pane-resizer"
            scaffold: root
            pane: 1
            anchors { right: rightSlot.left; top: parent.top; bottom: parent.bottom }
            visible: root.rightDocked || root.resizingRight
            width: visible ? root.resizerWidth : 0
        }

        Loader {
            id: bodyLoader
            objectName: root.keyPrefix + "-body"
            anchors {
                left: leftResizer.right; right: rightResizer.left
                top: parent.top; bottom: parent.bottom
            }
            sourceComponent: root.body
            // Read once per item: testing for the property inside the binding would depend on
            // it, and the binding's own write would then loop back into its condition.
            property bool takesLayout: false
            onLoaded: {
                takesLayout = item !== null && "layout" in item
                root.give(item, "controller", root.controller)
            }
            Binding {
                target: bodyLoader.item
                property: "layout"
                value: root.layout
                when: bodyLoader.item !== null && bodyLoader.takesLayout
                restoreMode: Binding.RestoreNone
            }
        }

        // An overlay panel per pane that is neither docked nor being resized, kept while hidden.
        Loader {
            id: leftOverlay
            anchors.fill: parent
            active: !root.leftDocked && !root.resizingLeft
            sourceComponent: WorkspaceOverlayPanel {
                scaffold: root
                pane: 0
                keyPrefix: root.keyPrefix
                interactive: root.activeOverlay < 0 || root.activeOverlay === 0
            }
        }
        Loader {
            id: rightOverlay
            anchors.fill: parent
            active: !root.rightDocked && !root.resizingRight
            sourceComponent: WorkspaceOverlayPanel {
                scaffold: root
                pane: 1
                keyPrefix: root.keyPrefix
                interactive: root.activeOverlay < 0 || root.activeOverlay === 1
            }
        }

        // Each pane's content is built once: it stands in its docked slot while that slot is
        // open (sliding out included) or its gutter is dragged, and in its overlay panel otherwise.
        WorkspacePaneContent {
            objectName: root.keyPrefix + "-left-pane-content"
            scaffold: root
            sourceComponent: root.leftPane
            inOverlay: !root.leftDocked && !root.resizingLeft && root.leftSlotWidth <= 0
                       && leftOverlay.item !== null
            parent: inOverlay ? leftOverlay.item.contentHost : leftSurface.contentItem
        }
        WorkspacePaneContent {
            objectName: root.keyPrefix + "-right-pane-content"
            scaffold: root
            sourceComponent: root.rightPane
            inOverlay: !root.rightDocked && !root.resizingRight && root.rightSlotWidth <= 0
                       && rightOverlay.item !== null
            parent: inOverlay ? rightOverlay.item.contentHost : rightSurface.contentItem
        }

        // While a gutter is dragged the resize cursor stays, wherever the pointer goes.
        MouseArea {
            objectName: root.keyPrefix + "-pane-resize-cursor"
            anchors.fill: parent
            visible: root.resizingLeft || root.resizingRight
            acceptedButtons: Qt.NoButton
            hoverEnabled: false
            cursorShape: Qt.SplitHCursor
            z: 10
        }
    }
}
