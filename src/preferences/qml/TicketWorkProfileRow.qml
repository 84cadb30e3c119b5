import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The global settings' row that opens the ticket work profile sheet of `section` (the settings
// sheet's agent section), a modal sheet on the root navigator.
Pressable {
    id: root
    objectName: "trevix-code-global-settings-ticket-work"
    property var section: null
    readonly property var texts: AgentPreferencesRules.ticketWorkProfileTexts

    implicitHeight: 56
    animation: PressableAnimation.Fade
    Accessible.role: Accessible.Button
    Accessible.name: Quilm.textOf(texts.title, root)
    action: function() {
        if (!root.section) return
        const sheet = root.section.openTicketWorkProfile()
        const route = ModalSheet.open(root, sheetComponent,
                                      { useRootNavigator: true, barrierColor: "#99000000",
                                        properties: { sheet: sheet } },
                                      function() { root.section.closeTicketWorkProfile(sheet) })
        if (!route) root.section.closeTicketWorkProfile(sheet)
    }

    Component { id: sheetComponent; TicketWorkProfileSheet {} }

    Rectangle {
        anchors.fill: parent
        radius: 16
        color: AppTheme.palette.fill
        Row {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 11
            Icon { glyph: 0xe429; size: 22; color: AppTheme.palette.text }  // tune
            Text {
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: QQ.Text.NoWrap
                style: Quilm.textStyle(0, 600, AppTheme.palette.text)
                value: root.texts.title
            }
        }
        Icon {
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            glyph: 0xe5cc  // chevron_right
            size: 22
            color: AppTheme.palette.secondaryText
        }
    }
}
