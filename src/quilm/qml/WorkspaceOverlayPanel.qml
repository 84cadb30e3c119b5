import QtQuick
import Quilm

// A side pane shown over the body when it cannot dock: a drawer of at most 360 pixels from its
// window edge above a darkening scrim. It springs open and closed, follows drags on the drawer,
// the scrim and in from the edge, and peeks while the mouse rests at its edge.
WorkspaceOverlayPanelBase {
    id: root

    property string keyPrefix: "trevix-code"
    // Where the scaffold puts the pane's content while it is shown here (it is built once, for
    // both places).
    readonly property Item contentHost: surface.contentItem
    readonly property string side: pane === 0 ? "left" : "right"

    anchors.fill: parent

    Item {
        id: layer
        objectName: root.keyPrefix + "-" + root.side + "-layer"
        anchors.fill: parent
        visible: root.drawn
        // While hidden the layer lets every pointer through.
        enabled: root.layerVisible

        WorkspaceScrimArea {
            objectName: root.keyPrefix + "-" + root.side + "-scrim"
            anchors.fill: parent
            panel: root
            Rectangle {
                anchors.fill: parent
                color: "black"
                opacity: root.scrimOpacity * root.reveal
            }
        }

        Item {
            id: drawer
            objectName: root.keyPrefix + "-" + root.side + "-drawer"
            x: root.pane === 0 ? root.overlayMargin + root.translation
                               : parent.width - root.overlayMargin - root.panelWidth + root.translation
            y: root.overlayMargin
            width: root.panelWidth
            height: parent.height - 2 * root.overlayMargin

            WorkspacePaneSurface {
                id: surface
                anchors.fill: parent
            }

            DragHandler {
                target: null
                yAxis.enabled: false
                property real lastX: 0
                onActiveChanged: {
                    if (active) {
                        lastX = centroid.scenePosition.x
                        root.beginRevealDrag()
                    } else {
                        root.endRevealDrag(centroid.velocity.x)
                    }
                }
                onCentroidChanged: {
                    if (!active) return
                    root.updateRevealDrag(centroid.scenePosition.x - lastX)
                    lastX = centroid.scenePosition.x
                }
            }
        }
    }

    // The hover zone at the pane's edge, there even while the panel is hidden.
    Item {
        objectName: root.keyPrefix + "-" + root.side + "-edge"
        visible: root.interactive
        width: root.edgeZone
        height: parent.height
        x: root.pane === 0 ? 0 : parent.width - width
        HoverHandler {
            onHoveredChanged: hovered ? root.startHoverPeek() : root.stopHoverPeek(false)
        }
    }
}
