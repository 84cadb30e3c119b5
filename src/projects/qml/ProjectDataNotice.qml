import QtQuick
import QtQuick as QQ
import Quilm

// The workspace's notice that its data is temporarily unavailable: a full-width banner with a
// cloud-off icon, kept clear of the top safe area.
Rectangle {
    id: root
    objectName: "trevix-code-workspace-data-notice"
    property string text

    implicitHeight: Quilm.media.safeAreaTop + noticeText.implicitHeight + 20
    color: AppTheme.palette.fill

    Row {
        x: 16
        y: Quilm.media.safeAreaTop + 10
        width: parent.width - 32
        spacing: 10
        Icon {
            glyph: 0xe2c1  // cloud_off
            size: 20
            color: AppTheme.palette.secondaryText
        }
        Text {
            id: noticeText
            width: parent.width - 30
            value: root.text
            style: Quilm.textStyle(14, 0, AppTheme.palette.text)
            wrapMode: QQ.Text.Wrap
        }
    }
}
