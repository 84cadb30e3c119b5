import QtQuick
import QtQuick as QQ
import Quilm

// The place of a view another feature brings (the chat page, the project list, the ticket board,
// the preview, the usage summary): its key and a plain line until that feature replaces it.
Item {
    id: root
    property string label: ""

    Rectangle {
        anchors.fill: parent
        anchors.margins: 8
        radius: 12
        color: "transparent"
        border.color: AppTheme.palette.outline
        border.width: 1
    }

    Text {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 320)
        align: QQ.Text.AlignHCenter
        style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
        value: root.label
    }
}
