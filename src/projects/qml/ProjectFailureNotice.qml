import QtQuick
import QtQuick as QQ
import Quilm

// The chat composer's notice that the selected project's last delivery failed: an error-tinted
// card with an error icon, the text on at most two lines, and a round close button.
Rectangle {
    id: root
    objectName: "trevix-code-project-failure-notice"
    property string text
    property string dismissLabel
    property var dismissAction: null
    readonly property color errorColor: "#FFE05656"

    implicitHeight: Math.max(noticeText.implicitHeight + 16, 44)
    radius: 12
    color: Qt.alpha(errorColor, 0.12)
    border.width: 1
    border.color: Qt.alpha(errorColor, 0.45)

    Icon {
        id: icon
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        glyph: 0xe000  // error
        size: 20
        color: root.errorColor
    }
    Text {
        id: noticeText
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: close.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        value: root.text
        style: Quilm.textStyle(14, 0, AppTheme.palette.text)
        maxLines: 2
        elide: QQ.Text.ElideRight
    }
    CircleIconButton {
        id: close
        objectName: "trevix-code-dismiss-project-failure"
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        diameter: 32
        iconSize: 18
        glyph: 0xe5cd  // close
        tooltip: root.dismissLabel
        action: function() { if (root.dismissAction) root.dismissAction() }
    }
}
