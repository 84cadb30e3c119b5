import QtQuick
import Qt5Compat.GraphicalEffects

// The camera controls' glass: a soft shadow, then inside the rounded shape the tint, a faint
// border and a diagonal sheen, then the child. The shadow and the sheen are shader effects: the
// software renderer draws the tint and the border only.
Item {
    id: root

    default property alias content: body.data
    property real radius: 0
    property color tint: "transparent"
    readonly property bool effects: GraphicsInfo.api !== GraphicsInfo.Software

    Rectangle {
        objectName: "camera-glass-shadow"
        y: 2
        width: root.width
        height: root.height
        radius: root.radius
        color: "#38000000"
        visible: root.effects
        layer.enabled: root.effects
        layer.effect: GaussianBlur { radius: 12; samples: 25; transparentBorder: true }
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.tint
    }
    // The rounded shape the sheen is cut to.
    Rectangle {
        id: shape
        anchors.fill: parent
        radius: root.radius
        visible: false
    }
    LinearGradient {
        anchors.fill: parent
        visible: root.effects
        source: shape
        start: Qt.point(0, 0)
        end: Qt.point(width, height)
        gradient: Gradient {
            GradientStop { position: 0; color: "#38ffffff" }
            GradientStop { position: 1; color: "#08000000" }
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.width: 1
        border.color: "#30ffffff"
    }
    Item { id: body; anchors.fill: parent }
}
