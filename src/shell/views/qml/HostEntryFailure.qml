import QtQuick
import QtQuick as QQ
import Quilm

// A failure of the host entry page: its readable text in red, centred, and "Try again".
Column {
    id: root
    required property var hosts
    property string text
    spacing: 8

    Text {
        width: root.width
        align: QQ.Text.AlignHCenter
        value: root.text
        style: Quilm.bodyStyle(AppTheme.palette, root.hosts.errorColor(AppTheme.palette.dark))
    }
    Button {
        anchors.horizontalCenter: parent.horizontalCenter
        textOnly: true
        size: ButtonSize.Small
        action: function() { root.hosts.retry() }
        ButtonLabel { value: root.hosts.retryLabel }
    }
}
