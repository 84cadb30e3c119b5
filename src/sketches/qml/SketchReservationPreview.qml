import QtQuick
import QtQuick as QQ
import Quilm

// What a sketch the design agent has not finished shows instead of its drawing: a pen pulsing
// over "Sketching" while it draws, else a paused circle with the label and the hint to ask again.
Column {
    id: root
    property var scope
    property string label
    property string hint
    property bool pulsing: false
    property real pulse: 0
    readonly property var rules: scope.rules
    readonly property real labelOpacity: !pulsing || Quilm.animationsDisabled
                                         ? 1 : rules.pulseMinimumOpacity + (1 - rules.pulseMinimumOpacity) * pulse
    spacing: 6

    SequentialAnimation on pulse {
        running: root.pulsing && root.visible
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: root.rules.pulse }
        NumberAnimation { from: 1; to: 0; duration: root.rules.pulse }
    }

    Icon {
        anchors.horizontalCenter: parent.horizontalCenter
        opacity: root.labelOpacity
        glyph: root.pulsing ? root.scope.glyphs.creating : root.scope.glyphs.paused
        size: root.rules.reservationIconSize
        color: root.pulsing ? AppTheme.palette.accent : AppTheme.palette.secondaryText
    }
    QQ.Text {
        objectName: "trevix-code-sketch-reservation-label"
        anchors.horizontalCenter: parent.horizontalCenter
        opacity: root.labelOpacity
        text: root.label
        font.pixelSize: root.rules.nameSize
        font.weight: Font.DemiBold
        color: root.pulsing ? AppTheme.palette.accent : AppTheme.palette.text
    }
    QQ.Text {
        visible: root.hint !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.hint
        font.pixelSize: root.rules.reservationHintSize
        color: AppTheme.palette.secondaryText
    }
}
