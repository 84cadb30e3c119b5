import QtQuick
import Quilm

// A project's mark: a rounded square in the project's colour with its icon's glyph. Until the
// project marks bring theirs (with the icons and colours of the projects' appearance), every
// project shows the default colour and glyph.
Rectangle {
    id: root
    property color markColor: "#FFFFB000"
    property int glyph: 0
    property real size: 34
    property real glyphSize: 18

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: size * 0.28
    color: markColor

    Icon {
        anchors.centerIn: parent
        glyph: root.glyph
        size: root.glyphSize
        color: "white"
    }
}
