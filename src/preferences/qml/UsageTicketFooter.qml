import QtQuick
import QtQuick as QQ
import QtQuick.Controls.Basic as Controls
import Quilm
import TrevixPreferences

// The bottom line of a ticket card: the backend's mark, the ticket's tokens and share of the
// weekly allowance, and its working time, counting up every second while the ticket works.
// `footer`: {agentBackend, summary, isActive, activeStartedAtMs}.
Item {
    id: root
    objectName: "trevix-code-usage-ticket-footer"
    property var footer: ({})
    readonly property var content: model.content
    readonly property bool ticking: model.timerRunning

    implicitHeight: UsageRules.footerTopMargin + UsageRules.footerLeadingSize

    UsageTicketFooterModel {
        id: model
        footer: root.footer
        ticking: root.QQ.Window.window !== null && root.QQ.Window.window.visible
    }

    Row {
        y: UsageRules.footerTopMargin
        width: root.width
        height: UsageRules.footerLeadingSize
        spacing: UsageRules.footerGap

        Item {
            width: UsageRules.footerLeadingSize
            height: UsageRules.footerLeadingSize
            AgentBackendMark {
                anchors.centerIn: parent
                visible: root.content.leading === "mark"
                backend: root.content.markBackend ?? ""
                size: UsageRules.footerLeadingSize
            }
            Controls.BusyIndicator {
                objectName: "trevix-code-usage-ticket-footer-starting"
                anchors.centerIn: parent
                visible: root.content.leading === "spinner"
                running: visible
                width: UsageRules.footerSpinnerSize
                height: UsageRules.footerSpinnerSize
            }
            Text {
                anchors.centerIn: parent
                visible: root.content.leading === "dash"
                value: "\u2014"
                style: Quilm.textStyle(11, 600, AppTheme.palette.secondaryText)
            }
        }
        Text {
            objectName: "trevix-code-usage-ticket-footer-usage"
            anchors.verticalCenter: parent.verticalCenter
            width: root.width - UsageRules.footerLeadingSize - UsageRules.footerGap * 2 - time.implicitWidth
            value: root.content.usage ?? ""
            style: Quilm.textStyle(UsageRules.footerUsageTextSize, 0, AppTheme.palette.secondaryText)
            maxLines: 1
            elide: QQ.Text.ElideRight
            wrapMode: QQ.Text.NoWrap
        }
        Text {
            id: time
            objectName: "trevix-code-usage-ticket-footer-time"
            anchors.verticalCenter: parent.verticalCenter
            value: root.content.time ?? ""
            style: Quilm.textStyle(UsageRules.footerTimeTextSize, 600,
                                   root.content.accent ? AppTheme.palette.accent
                                                       : AppTheme.palette.secondaryText)
            wrapMode: QQ.Text.NoWrap
        }
    }
}
