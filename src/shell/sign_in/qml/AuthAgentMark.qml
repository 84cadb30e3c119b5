import QtQuick
import Quilm

// An agent's mark, in one colour: a stand-in drawn in place of the agents' mark images.
Item {
    id: mark

    // "trevix", "claude" or "codex".
    property string agent: "trevix"
    property color color: "white"
    property real size: 44

    width: size
    height: size

    // Claude: rays round a centre.
    Repeater {
        model: mark.agent === "claude" ? 6 : 0
        Rectangle {
            required property int index
            width: mark.size * 0.16
            height: mark.size * 0.9
            radius: width / 2
            color: mark.color
            x: (mark.size - width) / 2
            y: (mark.size - height) / 2
            rotation: index * 30
        }
    }
    // Codex: a ring round a prompt bar.
    Rectangle {
        visible: mark.agent === "codex"
        anchors.fill: parent
        anchors.margins: mark.size * 0.06
        radius: width / 2
        color: "transparent"
        border.width: mark.size * 0.1
        border.color: mark.color
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 0.36
            height: mark.size * 0.1
            radius: height / 2
            color: mark.color
        }
    }
    // The application's own: a rounded square with a cut.
    Rectangle {
        visible: mark.agent === "trevix"
        anchors.fill: parent
        anchors.margins: mark.size * 0.1
        radius: mark.size * 0.22
        color: mark.color
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 0.18
            height: parent.height * 0.55
            radius: width / 2
            color: "black"
        }
    }
}
