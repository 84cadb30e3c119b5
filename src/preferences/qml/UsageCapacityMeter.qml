import QtQuick
import Quilm
import TrevixPreferences

// The ring of how much agent capacity is left, with its share in the middle (or ?? while it
// cannot tell).
Item {
    id: root
    objectName: "trevix-code-usage-meter"
    property var percent: null
    property var centre: undefined
    readonly property bool known: percent !== null && percent !== undefined
    implicitWidth: UsageRules.meterSize
    implicitHeight: UsageRules.meterSize

    UsageMeterRing {
        anchors.fill: parent
        fraction: root.known ? root.percent / 100 : 0
        stroke: UsageRules.meterStroke
        innerDiameter: UsageRules.meterInner
        color: AppTheme.palette.accent
        trackColor: root.known
                    ? Qt.rgba(AppTheme.palette.accent.r, AppTheme.palette.accent.g,
                              AppTheme.palette.accent.b, UsageRules.meterTrackAlpha)
                    : Qt.rgba(AppTheme.palette.text.r, AppTheme.palette.text.g,
                              AppTheme.palette.text.b, UsageRules.unknownTrackOpacity)
        innerColor: AppTheme.palette.surface
    }
    Text {
        objectName: "trevix-code-usage-meter-text"
        anchors.centerIn: parent
        visible: root.centre !== undefined && root.centre !== null
        value: root.centre ?? ""
        style: Quilm.textStyle(UsageRules.meterTextSize, 600,
                               root.known ? AppTheme.palette.accent : AppTheme.palette.secondaryText)
    }
}
