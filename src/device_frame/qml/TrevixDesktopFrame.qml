import QtQuick
import Quilm

// A plain desktop window frame: the body with its border and, inside 10 of padding, the rounded
// screen holding the content at full size.
Rectangle {
    id: frame
    objectName: "trevix-desktop-frame"

    property color bodyColor: "#111113"
    property color borderColor: "#505057"
    property color screenColor: "black"
    default property alias content: screen.data

    color: bodyColor
    radius: 26
    border.width: 2
    border.color: borderColor

    Item {
        id: screen
        objectName: "trevix-desktop-screen"
        anchors.fill: parent
        anchors.margins: 10
        clip: true
        layer.enabled: true
        layer.textureMirroring: ShaderEffectSource.NoMirroring
        layer.effect: RoundedClip { radius: 17 }

        Rectangle { anchors.fill: parent; color: frame.screenColor }
    }
}
