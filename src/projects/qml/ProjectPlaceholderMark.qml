import QtQuick
import Quilm
import TrevixProjects

// The mark shown where no project exists: the placeholder colour with the default glyph.
Rectangle {
    id: root
    objectName: "trevix-code-project-placeholder-mark"
    property real size: ProjectLook.headerTile
    property real glyphSize: ProjectLook.headerGlyph

    width: size
    height: size
    radius: ProjectLook.placeholderRadius
    color: ProjectLook.placeholderColor

    Icon {
        anchors.centerIn: parent
        glyph: ProjectLook.defaultGlyph
        size: root.glyphSize
        color: "white"
    }
}
