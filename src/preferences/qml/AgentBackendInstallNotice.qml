import QtQuick
import Quilm
import TrevixPreferences

// Why a backend's last install failed, in the accent colour, announced as it appears.
Row {
    id: root
    required property var text
    spacing: 6

    Accessible.role: Accessible.AlertMessage
    Accessible.name: notice.text

    Icon {
        anchors.top: parent.top
        glyph: 0xe002  // warning
        size: AgentPreferencesRules.noticeTextSize + 2
        color: AppTheme.palette.accent
    }
    Text {
        id: notice
        objectName: "trevix-code-agent-backend-install-notice"
        width: root.width - AgentPreferencesRules.noticeTextSize - 2 - root.spacing
        value: root.text
        style: Quilm.textStyle(AgentPreferencesRules.noticeTextSize, 0, AppTheme.palette.accent)
    }
}
