import QtQuick
import QtQuick as QQ
import Quilm
import TrevixSignIn

// One ticket card: the agent's mark, the title and the status over a progress fill; green with a
// check mark once completed.
Item {
    id: card
    objectName: "trevix-code-auth-ticket-card"

    property real progress: 0
    property bool completed: false
    property bool codex: false
    property var title
    property var status

    width: SignInRules.ticketCardWidth
    height: SignInRules.ticketCardHeight

    // The shadow, 6 down.
    Rectangle {
        x: 0
        y: 6
        width: parent.width
        height: parent.height
        radius: 20
        color: "#22000000"
    }

    Rectangle {
        anchors.fill: parent
        radius: 20
        color: "#FF191919"
        clip: true

        Rectangle {
            objectName: "trevix-code-auth-ticket-fill"
            width: parent.width * card.progress
            height: parent.height
            color: card.completed ? "#FF234B35" : "#FF303030"
        }

        Row {
            x: 12
            y: 12
            width: parent.width - 24
            height: parent.height - 24
            spacing: 12

            AuthAgentMark {
                anchors.verticalCenter: parent.verticalCenter
                agent: card.codex ? "codex" : "claude"
                color: card.codex ? AppTheme.palette.text : "#FFD97757"
                size: 44
            }
            Item {
                width: parent.width - 44 - 12 - (card.completed ? 28 + 12 : 0)
                height: parent.height
                Text {
                    objectName: "trevix-code-auth-ticket-title"
                    width: parent.width
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.verticalCenterOffset: -9
                    value: card.title
                    maxLines: 2
                    elide: QQ.Text.ElideRight
                    style: Quilm.bodyStyle(AppTheme.palette).merge(Quilm.textStyle(14, 500))
                    lineHeight: 1.15
                }
                Text {
                    objectName: "trevix-code-auth-ticket-status"
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 2
                    value: card.status
                    style: Quilm.textStyle(13, 0, card.completed ? "#FF91E5B1" : AppTheme.palette.secondaryText)
                    lineHeight: 1.15
                }
            }
            Icon {
                visible: card.completed
                anchors.verticalCenter: parent.verticalCenter
                glyph: 0xe86c  // check_circle
                size: 28
                color: "#FF91E5B1"
            }
        }
    }

    // The border, over the content.
    Rectangle {
        anchors.fill: parent
        radius: 20
        color: "transparent"
        border.width: 1
        border.color: "#FF292929"
    }
}
