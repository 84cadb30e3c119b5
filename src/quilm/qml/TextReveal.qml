import QtQuick
import Quilm

// Text that grows while an agent streams it: `shown` is the revealed part of `text`, a few
// characters every 16 ms once `reveal` has been true; views bind to it. Hidden while nothing is
// shown (opacity animated over 180 ms unless animations are off). `revealStep` runs on each step.
Item {
    id: root

    property string text
    property bool reveal: false
    property var revealStep: null
    readonly property alias shown: revealer.shown
    default property alias content: body.data

    implicitWidth: body.childrenRect.width
    implicitHeight: body.childrenRect.height

    TextRevealer {
        id: revealer
        text: root.text
        reveal: root.reveal
        suppressed: Quilm.animationsDisabled || !root.visible
        onRevealed: if (root.revealStep) root.revealStep()
    }

    Item {
        id: body
        anchors.fill: parent
        opacity: revealer.shown === "" ? 0 : 1
        Behavior on opacity {
            enabled: !Quilm.animationsDisabled
            NumberAnimation { duration: 180 }
        }
    }
}
