import QtQuick
import Quilm

// The one loading view of every preview: the orbital loader in the palette scope's accent, the
// Preview title, the status line (a live region that cross-fades a new label in) and, below,
// the optional action that animates in and out.
Rectangle {
    id: root
    objectName: "preview-loading-surface"
    required property var metrics
    property string title
    property string label
    // "working", "complete" or "stopped".
    property string mode: "working"
    property color accent: "transparent"
    property Component action: null
    property bool animated: true
    color: AppTheme.palette.background

    Column {
        anchors.centerIn: parent
        width: Math.min(root.metrics.loadingMaximumWidth,
                        Math.max(0, root.width - 2 * root.metrics.loadingPadding))
        spacing: 0

        OrbitalLoader {
            anchors.horizontalCenter: parent.horizontalCenter
            size: root.metrics.loaderSize
            width: size
            height: size
            color: root.accent
            visible: root.animated || root.mode !== "working"
            mode: root.mode === "complete" ? OrbitalLoader.Complete
                  : root.mode === "stopped" ? OrbitalLoader.Stopped : OrbitalLoader.Working
        }
        Item { width: 1; height: root.metrics.titleGap }
        Text {
            width: parent.width
            align: Text.AlignHCenter
            value: root.title
            style: Quilm.textStyle(root.metrics.titleSize, 600, AppTheme.palette.text)
            font.letterSpacing: root.metrics.titleLetterSpacing
        }
        Item { width: 1; height: root.metrics.statusGap }
        Item {
            width: parent.width
            height: root.metrics.statusHeight
            Accessible.role: Accessible.StaticText
            Accessible.name: root.label
            Text {
                id: status
                objectName: "preview-loading-status"
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width
                align: Text.AlignHCenter
                value: root.label
                style: Quilm.textStyle(root.metrics.statusSize, 0, AppTheme.palette.secondaryText)
                Behavior on value {
                    SequentialAnimation {
                        NumberAnimation { target: status; property: "opacity"; to: 0; duration: root.metrics.fade / 2 }
                        PropertyAction {}
                        NumberAnimation { target: status; property: "opacity"; to: 1; duration: root.metrics.fade / 2 }
                    }
                }
            }
        }
        Item {
            width: parent.width
            height: actionLoader.item ? actionLoader.item.implicitHeight + root.metrics.actionGap : 0
            clip: true
            Behavior on height { NumberAnimation { duration: root.metrics.fade } }
            Loader {
                id: actionLoader
                y: root.metrics.actionGap
                anchors.horizontalCenter: parent.horizontalCenter
                sourceComponent: root.action
            }
        }
    }
}
