import QtQuick
import Quilm

// A control of the panel preview's row: an icon and its label in the secondary text colour,
// fading when pressed and dimmed when disabled.
Item {
    id: root
    required property var metrics
    property int glyph: 0
    property string label
    property string tooltip
    property var action: null
    implicitWidth: row.implicitWidth + 2 * root.metrics.actionPadding
    implicitHeight: root.metrics.controlsHeight
    width: implicitWidth
    height: implicitHeight
    opacity: enabled ? 1 : root.metrics.disabledOpacity
    Accessible.role: Accessible.Button
    Accessible.name: root.label
    Accessible.description: root.tooltip
    Accessible.onPressAction: if (root.enabled && root.action) root.action()

    Row {
        id: row
        anchors.centerIn: parent
        spacing: root.metrics.actionIconGap
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: root.glyph
            size: root.metrics.actionIcon
            color: AppTheme.palette.secondaryText
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            value: root.label
            maxLines: 1
            wrapMode: Text.NoWrap
            style: Quilm.textStyle(root.metrics.actionLabelSize, 600, AppTheme.palette.secondaryText)
        }
    }
    // Over the content, holding none, so that its size never follows the content's.
    Pressable {
        anchors.fill: parent
        enabled: root.enabled && root.action !== null
        action: root.action
        animation: PressableAnimation.Fade
        pressDuration: 100
        releaseDuration: 100
        minimumPressedDuration: 100
    }
}
