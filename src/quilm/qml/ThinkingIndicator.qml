import QtQuick
import Quilm

// Three dots pulsing in a wave while an agent works.
Row {
    id: root

    property color color: AppTheme.palette.secondaryText
    property real dotSize: 6

    spacing: 4

    ClockLoop {
        id: cycle
        period: Quilm.thinkingCycle
    }

    Repeater {
        model: 3
        Rectangle {
            readonly property var dot: Quilm.thinkingDot(cycle.value, index)
            anchors.verticalCenter: parent.verticalCenter
            width: root.dotSize
            height: root.dotSize
            radius: root.dotSize / 2
            color: root.color
            opacity: dot.opacity
            transform: Translate { y: -dot.lift }
        }
    }
}
