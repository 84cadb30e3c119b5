import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm

// Fades the top and bottom edges of its content: a vertical mask from transparent to opaque over
// `startExtent` and back over `endExtent` (shrunk together when they would take more than 0.8 of
// the height). Renderers without shader effects show the content unmasked.
Item {
    id: root

    default property alias content: body.data
    property real startExtent: 0
    property real endExtent: 0
    property string maskKey: "trevix-code-conversation-edge-fade"
    readonly property var stops: Quilm.edgeFadeStops(startExtent, endExtent, height)
    // No stops come back as undefined, not null: without extents nothing is masked.
    readonly property bool masked: !!stops && GraphicsInfo.api !== GraphicsInfo.Software

    // The content stays visible while masked: the views inside measure what they show by their
    // own visibility, and presses and wheels reach them; the layer draws it through the mask.
    Item {
        id: body
        anchors.fill: parent
        layer.enabled: root.masked
        layer.effect: OpacityMask {
            objectName: root.maskKey
            maskSource: mask
        }
    }

    Rectangle {
        id: mask
        anchors.fill: parent
        visible: false
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: root.stops ? root.stops.start : 0; color: "white" }
            GradientStop { position: root.stops ? root.stops.end : 1; color: "white" }
            GradientStop { position: 1; color: "transparent" }
        }
    }
}
