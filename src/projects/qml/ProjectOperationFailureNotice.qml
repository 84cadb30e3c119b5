import QtQuick
import QtQuick as QQ
import Quilm

// The project list's notice of a failed creation or deletion: an error-tinted card with an error
// icon, the title, the text (at most four lines) and a close button.
Rectangle {
    id: root
    property string title
    property string text
    property int titleLines: 2
    property string dismissLabel
    property var dismissAction: null
    readonly property color errorColor: "#FFE05B57"

    implicitHeight: content.implicitHeight + 20
    radius: 14
    color: Qt.alpha(errorColor, 0.12)
    border.width: 1
    border.color: Qt.alpha(errorColor, 0.45)

    Icon {
        id: icon
        x: 12
        y: 12
        glyph: 0xe000  // error
        size: 20
        color: root.errorColor
    }
    Column {
        id: content
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: close.left
        anchors.rightMargin: 6
        y: 10
        spacing: 4
        Text {
            objectName: "trevix-code-project-notice-title"
            width: parent.width
            value: root.title
            style: Quilm.textStyle(14, 600, AppTheme.palette.text)
            maxLines: root.titleLines
            elide: QQ.Text.ElideRight
        }
        Text {
            objectName: "trevix-code-project-notice-text"
            width: parent.width
            value: root.text
            style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
            maxLines: 4
            elide: QQ.Text.ElideRight
        }
    }
    CircleIconButton {
        id: close
        objectName: root.objectName + "-dismiss"
        anchors.right: parent.right
        anchors.rightMargin: 6
        y: 6
        diameter: 30
        iconSize: 16
        glyph: 0xe5cd  // close
        tooltip: root.dismissLabel
        action: function() { if (root.dismissAction) root.dismissAction() }
    }
}
