import QtQuick
import Quilm
import TrevixProjects

// The chat header's project mark: the selected project's mark at the header's size, or the
// placeholder mark without a project. `look` is {color, glyph, image} (empty without a project).
Item {
    id: root
    property var look: ({})
    readonly property bool hasProject: look !== undefined && look !== null && look.color !== undefined

    implicitWidth: ProjectLook.headerTile
    implicitHeight: ProjectLook.headerTile

    ProjectMark {
        visible: root.hasProject
        markColor: root.hasProject ? root.look.color : ProjectLook.placeholderColor
        glyph: root.hasProject ? root.look.glyph : ProjectLook.defaultGlyph
        image: root.hasProject ? root.look.image : ""
        size: ProjectLook.headerTile
        glyphSize: ProjectLook.headerGlyph
    }
    ProjectPlaceholderMark {
        visible: !root.hasProject
    }
}
