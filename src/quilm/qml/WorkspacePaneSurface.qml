import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm

// The rounded surface that docked panes and overlay panels stand on: the palette's surface colour
// under one soft shadow, its content clipped to the surface.
Item {
    id: root

    default property alias content: body.data
    property real radius: 20

    Rectangle {
        id: plate
        anchors.fill: parent
        radius: root.radius
        color: AppTheme.palette.surface
        // The software renderer draws no layers: there the shadow is left out.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: DropShadow {
            verticalOffset: 2
            radius: 12
            samples: 25
            color: "#24000000"
        }
    }

    Item {
        id: body
        anchors.fill: parent
        clip: true
    }
}
