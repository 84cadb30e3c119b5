import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// One backend's capacity on one row: "--" while it cannot say, else its share left (or OK) and
// the countdown to its next reset, red while it is at a limit.
Row {
    id: root
    required property var texts
    property real textSize: UsageRules.summaryTextSize
    readonly property color color: root.texts.limited ? UsageRules.limitedColor
                                                      : AppTheme.palette.secondaryText
    readonly property var style: Quilm.textStyle(root.textSize, 500, root.color)

    spacing: 0
    Text {
        visible: root.texts.placeholder
        value: "--"
        style: root.style
        wrapMode: QQ.Text.NoWrap
    }
    Text {
        visible: !root.texts.placeholder && root.texts.value !== undefined && root.texts.value !== null
        value: root.texts.value ?? ""
        style: root.style
        wrapMode: QQ.Text.NoWrap
    }
    Text {
        visible: root.texts.separator && countdown.present
        value: " \u00b7 "
        style: root.style
        wrapMode: QQ.Text.NoWrap
    }
    UsageResetCountdown {
        id: countdown
        resetIso8601: root.texts.placeholder ? "" : (root.texts.resetIso8601 ?? "")
        style: root.style
    }
}
