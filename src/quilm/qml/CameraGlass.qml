import QtQuick

// The camera controls' glass: a tinted, rounded pane with a faint border and a diagonal sheen,
// its child centred on top.
Item {
    id: root

    default property alias content: body.data
    property real radius: 0
    property color tint: "transparent"

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: -2
        radius: root.radius
        color: "#38000000"
        opacity: 0.5
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.tint
        border.width: 1
        border.color: "#30ffffff"
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Qt.tint(root.tint, "#38ffffff") }
            GradientStop { position: 1; color: Qt.tint(root.tint, "#08000000") }
        }
    }
    Item { id: body; anchors.fill: parent }
}
