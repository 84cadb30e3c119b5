import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The model of a stop or tier card: a bordered field with the model's label (the hint while it is
// blank) and a chevron; a tap anywhere calls `onTap`.
Pressable {
    id: root
    property string label: ""
    property var onTap: null

    implicitHeight: 40
    animation: PressableAnimation.Fade
    action: function() { if (root.onTap) root.onTap() }
    Accessible.role: Accessible.Button
    Accessible.name: field.text

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: AppTheme.palette.outline
        Text {
            id: field
            x: 12
            width: parent.width - 24 - AgentPreferencesRules.chevronSize
            anchors.verticalCenter: parent.verticalCenter
            value: root.label.trim() !== "" ? root.label.trim() : AgentPreferencesRules.modelFieldHint
            maxLines: 1
            elide: QQ.Text.ElideRight
            style: Quilm.textStyle(0, 0, root.label.trim() !== "" ? AppTheme.palette.text
                                                                  : AppTheme.palette.secondaryText)
        }
        Icon {
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            glyph: 0xe5cf  // expand_more
            size: AgentPreferencesRules.chevronSize
            color: AppTheme.palette.secondaryText
        }
    }
}
