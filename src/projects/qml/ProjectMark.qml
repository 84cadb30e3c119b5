import QtQuick
import Quilm
import TrevixProjects

// A project's mark: a tile in the project's colour, clipped to its rounded corners, holding the
// project's custom image when its file is on this machine, else its icon's glyph in white.
Item {
    id: root
    property color markColor: ProjectLook.placeholderColor
    property int glyph: ProjectLook.defaultGlyph
    // A custom image's file address; empty for the glyph.
    property string image: ""
    property real size: ProjectLook.rowTile
    property real glyphSize: ProjectLook.rowGlyph

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Rectangle {
        id: tile
        anchors.fill: parent
        radius: ProjectLook.tileRadius(root.size)
        color: Qt.rgba(root.markColor.r, root.markColor.g, root.markColor.b, 1)
        clip: true
        layer.enabled: customImage.visible
        Icon {
            anchors.centerIn: parent
            visible: !customImage.visible
            glyph: root.glyph
            size: root.glyphSize
            color: "white"
        }
        Image {
            id: customImage
            objectName: "trevix-code-project-mark-image"
            anchors.fill: parent
            visible: root.image !== "" && status === Image.Ready
            source: root.image
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            sourceSize: Qt.size(root.size * 2, root.size * 2)
        }
    }
}
