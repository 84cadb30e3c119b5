import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm

// A raised panel of the design editor's controls: the theme's fill under a soft shadow of the
// background colour, with a 1-unit outline drawn inside its edge.
Item {
    id: root
    default property alias content: body.data
    property real radius: 14
    property real padding: 4
    property real elevation: 7
    property real shadowOpacity: 0.34
    readonly property bool effects: GraphicsInfo.api !== GraphicsInfo.Software
    implicitWidth: body.childrenRect.width + 2 * padding
    implicitHeight: body.childrenRect.height + 2 * padding

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: AppTheme.palette.fill
        border.width: 1
        border.color: AppTheme.palette.outline
        layer.enabled: root.effects
        layer.effect: DropShadow {
            verticalOffset: root.elevation / 2
            radius: root.elevation * 2
            samples: 17
            color: Qt.alpha(AppTheme.palette.background, root.shadowOpacity)
        }
    }
    Item {
        id: body
        x: root.padding
        y: root.padding
        width: root.width - 2 * root.padding
        height: root.height - 2 * root.padding
    }
}
