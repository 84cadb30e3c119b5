import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// One warning line of the composer's AI mode sheet: an optional warning sign before the text, both
// in the warning colour.
Row {
    id: root
    property var text
    property bool showsIcon: false
    spacing: 6

    Icon {
        visible: root.showsIcon
        anchors.verticalCenter: parent.verticalCenter
        glyph: 0xe002  // warning
        size: AgentPreferencesRules.settingsNoticeIconSize
        color: AgentPreferencesRules.warningColor
    }
    Text {
        width: root.width - (root.showsIcon ? AgentPreferencesRules.settingsNoticeIconSize + root.spacing : 0)
        value: root.text
        wrapMode: QQ.Text.WordWrap
        style: Quilm.textStyle(AgentPreferencesRules.settingsNoticeTextSize, 400,
                               AgentPreferencesRules.warningColor)
    }
}
