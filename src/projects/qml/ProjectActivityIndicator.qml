import QtQuick
import Quilm
import TrevixProjects

// The thinking dots in the project's colour while its conversation agent thinks or types; no
// space otherwise.
Item {
    id: root
    required property string indicatorKey
    property color projectColor: ProjectLook.placeholderColor

    objectName: indicatorKey
    visible: indicatorKey !== ""
    implicitWidth: visible ? dots.implicitWidth : 0
    implicitHeight: visible ? dots.implicitHeight : 0

    ThinkingIndicator {
        id: dots
        anchors.centerIn: parent
        color: root.projectColor
        dotSize: ProjectLook.indicatorDot
    }
}
