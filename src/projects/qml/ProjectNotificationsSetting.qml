import QtQuick
import QtQuick as QQ
import Quilm

// The project's notifications switch on the fill colour, with its title and description.
Rectangle {
    id: root
    objectName: "trevix-code-project-settings-project-notifications"
    property bool enabledValue: true
    property string title: ""
    property string description: ""
    property var changedAction: null

    implicitHeight: Math.max(64, column.implicitHeight + 24)
    radius: 16
    color: AppTheme.palette.fill

    Icon {
        id: icon
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        glyph: 0xe7f4  // notifications
        size: 22
        color: AppTheme.palette.text
    }
    Column {
        id: column
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: toggle.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            width: parent.width
            value: root.title
            style: Quilm.textStyle(16, 600, AppTheme.palette.text)
            maxLines: 1
            elide: QQ.Text.ElideRight
        }
        Text {
            width: parent.width
            value: root.description
            style: Quilm.textStyle(11, 0, AppTheme.palette.secondaryText)
            maxLines: 2
            elide: QQ.Text.ElideRight
        }
    }
    Toggle {
        id: toggle
        objectName: "trevix-code-project-settings-project-notifications-toggle"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        value: root.enabledValue
        onChangedAction: function(value) { if (root.changedAction) root.changedAction(value) }
    }
}
