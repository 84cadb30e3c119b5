import QtQuick
import Qt5Compat.GraphicalEffects

// A round white knob for controls that paint their own track.
Rectangle {
    property real diameter: 44
    property color shadowColor: Qt.rgba(0, 0, 0, 30 / 255)

    width: diameter
    height: diameter
    radius: diameter / 2
    color: "white"
    border.width: 1
    border.color: "#FFE0E0E0"
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
    layer.effect: DropShadow { verticalOffset: 1; radius: 6; samples: 13; color: shadowColor }
}
