import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm

// A round white knob for controls that paint their own track (over a SliderInput), under its
// `shadows`: a list of { color, offset (a point), blur, spread }, each a blurred copy of the
// circle moved by its offset and grown by its spread; without a list, one soft shadow (an empty
// list: none). The blur is a shader effect: the software renderer draws no shadow.
Item {
    id: root

    property real diameter: ChoiceRules.selectorThumbDiameter
    property var shadows: null
    readonly property var shownShadows: shadows === null || shadows === undefined
                                        ? ChoiceRules.selectorThumbShadows : shadows
    readonly property bool effects: GraphicsInfo.api !== GraphicsInfo.Software

    implicitWidth: diameter
    implicitHeight: diameter

    Repeater {
        model: root.shownShadows
        delegate: Rectangle {
            id: shadow
            required property var modelData
            readonly property real spread: modelData.spread !== undefined ? modelData.spread : 0
            readonly property real blur: modelData.blur !== undefined ? modelData.blur : 0
            objectName: "quilm-selector-thumb-shadow"
            x: (modelData.offset !== undefined ? modelData.offset.x : 0) - spread
            y: (modelData.offset !== undefined ? modelData.offset.y : 0) - spread
            width: root.diameter + 2 * spread
            height: width
            radius: width / 2
            color: modelData.color
            visible: root.effects
            layer.enabled: root.effects && blur > 0
            layer.effect: GaussianBlur {
                radius: shadow.blur
                samples: 2 * Math.ceil(shadow.blur) + 1
                transparentBorder: true
            }
        }
    }

    Rectangle {
        objectName: "quilm-selector-thumb-knob"
        width: root.diameter
        height: width
        radius: width / 2
        color: "white"
        border.width: 1
        border.color: "#FFE0E0E0"
    }
}
