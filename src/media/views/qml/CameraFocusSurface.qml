import QtQuick
import Quilm
import TrevixMedia

// Shows its child, turns taps into focus points and pinches into zoom, and shows the focus ring
// while the camera reports a point in focus.
Item {
    id: root

    default property alias content: body.data
    property CameraFocusSurfaceState surfaceState: null
    property var label: ""

    Accessible.role: Accessible.Pane
    Accessible.name: Quilm.textOf(root.label, root)
    Accessible.onPressAction: if (root.surfaceState && root.surfaceState.canFocus) {
        root.surfaceState.tap(root.width / 2, root.height / 2)
    }

    Item { id: body; anchors.fill: parent }

    Rectangle {
        objectName: "camera-focus-ring"
        visible: root.surfaceState !== null && root.surfaceState.ringShown
        x: root.surfaceState ? root.surfaceState.ringPoint.x * root.width - 24 : 0
        y: root.surfaceState ? root.surfaceState.ringPoint.y * root.height - 24 : 0
        width: 48
        height: 48
        color: "transparent"
        border.width: 2
        border.color: "white"
    }

    TapHandler {
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onTapped: eventPoint => {
            if (root.surfaceState) root.surfaceState.tap(eventPoint.position.x, eventPoint.position.y)
        }
    }
    PinchHandler {
        target: null
        enabled: root.surfaceState !== null && root.surfaceState.zoomOffered
        onActiveChanged: root.surfaceState.pinchBoundary()
        onScaleChanged: if (active) root.surfaceState.pinchUpdated(2, scale)
    }
}
