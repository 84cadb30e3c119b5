import QtQuick
import Quilm

// The workspace window's frame: a body between a left and a right pane. Panes dock beside the body
// when the window is wide enough (resized and collapsed by dragging their gutter), or else open as
// overlay panels from their edge. The decisions come from WorkspaceScaffoldBase; children below
// read them through `WorkspaceScope`.
//
// `leftPane` and `rightPane` are built once per presentation; their items get `presentation`
// ("persistent" or "overlay") and `controller` when they declare them. `body` is built once and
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

        // The docked slots animate their width, anchored at the window's edge.
        Item {
            id: leftSlot
            objectName: root.keyPrefix + "-left-pane-animation"
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
            width: root.leftDocked ? root.leftShownWidth + 8 : 0
            clip: true
            Behavior on width {
                NumberAnimation { duration: root.paneAnimation; easing.type: Easing.OutCubic }
            }
            WorkspacePaneSurface {
                objectName: root.keyPrefix + "-persistent-left"
                x: 8; y: 8
                width: root.leftShownWidth
                height: parent.height - 16
                visible: root.leftDocked
                Loader {
                    id: leftPersistent
                    anchors.fill: parent
                    active: root.leftDocked && root.leftPane !== null
                    sourceComponent: root.leftPane
                    onLoaded: { root.give(item, "presentation", "persistent"); root.give(item, "controller", root.controller) }
                }
            }
        }

        WorkspacePaneResizer {
            id: leftResizer
            objectName: root.keyPrefix + "-left-pane-resizer"
            scaffold: root
            pane: 0
            anchors { left: leftSlot.right; top: parent.top; bottom: parent.bottom }
            visible: root.leftDocked || root.resizingLeft
            width: visible ? 8 : 0
        }

        Item {
            id: rightSlot
            objectName: root.keyPrefix + "-right-pane-animation"
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            width: root.rightDocked ? root.rightShownWidth + 8 : 0
            clip: true
            Behavior on width {
                NumberAnimation { duration: root.paneAnimation; easing.type: Easing.OutCubic }
            }
            WorkspacePaneSurface {
                objectName: root.keyPrefix + "-persistent-right"
                x: 0; y: 8
                width: root.rightShownWidth
                height: parent.height - 16
                visible: root.rightDocked
                Loader {
                    anchors.fill: parent
                    active: root.rightDocked && root.rightPane !== null
                    sourceComponent: root.rightPane
                    onLoaded: { root.give(item, "presentation", "persistent"); root.give(item, "controller", root.controller) }
                }
            }
        }

        WorkspacePaneResizer {
            id: rightResizer
            objectName: root.keyPrefix + "-right-pane-resizer"
            scaffold: root
            pane: 1
            anchors { right: rightSlot.left; top: parent.top; bottom: parent.bottom }
            visible: root.rightDocked || root.resizingRight
            width: visible ? 8 : 0
        }

        Loader {
            id: bodyLoader
            objectName: root.keyPrefix + "-body"
            anchors {
                left: leftResizer.right; right: rightResizer.left
                top: parent.top; bottom: parent.bottom
            }
            sourceComponent: root.body
            onLoaded: root.give(item, "controller", root.controller)
            Binding {
                target: bodyLoader.item
                property: "layout"
                value: root.layout
                when: bodyLoader.item !== null && "layout" in bodyLoader.item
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
                content: root.leftPane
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
                content: root.rightPane
            }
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
