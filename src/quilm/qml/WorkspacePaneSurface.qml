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
    // The shadow is a shader effect: the software renderer draws none.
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

    // The content is drawn from a layer, clipped to the rounded shape on every renderer.
    Item {
        id: body
        anchors.fill: parent
        clip: true
        layer.enabled: true
        layer.textureMirroring: ShaderEffectSource.NoMirroring
        layer.effect: RoundedClip { radius: root.radius }
    }
}
