import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// One backend's usage windows: in compact form one row ("Wk: 60% · 2d 3h · 5h: OK"), else one
// window a line; "No usage data yet" without any.
Item {
    id: root
    required property var usage
    property bool compact: true
    property real textSize: 11

    implicitWidth: rows.implicitWidth
    implicitHeight: rows.implicitHeight

    Text {
        visible: root.usage.noUsage
        width: root.width
        value: root.usage.noUsageText
        style: Quilm.textStyle(root.textSize, 0, AppTheme.palette.secondaryText)
        maxLines: 1
        elide: QQ.Text.ElideRight
    }
    Flow {
        id: rows
        visible: !root.usage.noUsage
        width: root.width
        flow: Flow.LeftToRight
        spacing: 0
        Repeater {
            model: root.usage.lines
            Row {
                id: line
                required property var modelData
                required property int index
                readonly property var style: Quilm.textStyle(
                    root.textSize, 500,
                    modelData.limited ? UsageRules.limitedColor : AppTheme.palette.secondaryText)
                width: root.compact ? implicitWidth : root.width
                Text {
                    visible: root.compact && line.index > 0
                    value: " \u00b7 "
                    style: line.style
                    wrapMode: QQ.Text.NoWrap
                }
                Text {
                    value: line.modelData.text
                    style: line.style
                    wrapMode: QQ.Text.NoWrap
                }
                Text {
                    visible: countdown.present
                    value: " \u00b7 "
                    style: line.style
                    wrapMode: QQ.Text.NoWrap
                }
                UsageResetCountdown {
                    id: countdown
                    resetIso8601: line.modelData.resetIso8601
                    style: line.style
                }
            }
        }
    }
}
