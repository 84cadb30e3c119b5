import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm

// The rounded surface that docked panes and overlay panels stand on: the palette's surface colour
// under one soft shadow, its content clipped to the rounded shape.
Item {
    id: root

    default property alias content: body.data
    // Where content goes: items may also be moved in from outside (the scaffold's pane content).
    readonly property alias contentItem: body
    property real radius: 20
    // Shader effects (the shadow, the rounded clip) need a hardware renderer; the software
    // renderer keeps a rectangular clip and no shadow.
    readonly property bool effects: GraphicsInfo.api !== GraphicsInfo.Software

    Rectangle {
        id: plate
        anchors.fill: parent
        radius: root.radius
        color: AppTheme.palette.surface
        layer.enabled: root.effects
        layer.effect: DropShadow {
            verticalOffset: 2
            radius: 12
            samples: 25
            color: "#24000000"
        }
    }

    Rectangle {
        id: shape
        anchors.fill: parent
        radius: root.radius
        visible: false
    }

    Item {
        id: body
        anchors.fill: parent
        clip: true
        layer.enabled: root.effects
        layer.effect: OpacityMask { maskSource: shape }
    }
}
