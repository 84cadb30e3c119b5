import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The countdown to a usage window's reset, refreshed every second while it shows; without a
// readable reset time it takes no space.
Item {
    id: root
    property string resetIso8601: ""
    property var style: Quilm.textStyle(11, 0, AppTheme.palette.secondaryText)
    property int maxLines: 1
    readonly property bool present: countdown.present
    readonly property bool ticking: countdown.timerRunning

    visible: countdown.present
    implicitWidth: countdown.present ? label.implicitWidth : 0
    implicitHeight: countdown.present ? label.implicitHeight : 0

    UsageCountdown {
        id: countdown
        resetIso8601: root.resetIso8601
        // Tickers run only while the view shows.
        ticking: root.QQ.Window.window !== null && root.QQ.Window.window.visible
    }
    Text {
        id: label
        objectName: "trevix-code-usage-reset-countdown"
        value: countdown.value
        style: root.style
        maxLines: root.maxLines
        elide: QQ.Text.ElideRight
        wrapMode: QQ.Text.NoWrap
    }
}
