import QtQuick
import Quilm
import TrevixSignIn

// An agent's card in the second slide: its mark and name over three placeholder lines.
Rectangle {
    id: card

    property bool codex: false

    width: 260
    height: 176
    radius: 20
    color: "#FF191919"
    border.width: 1
    border.color: "#FF303030"

    Column {
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 8
        Row {
            spacing: 6
            AuthAgentMark {
                agent: card.codex ? "codex" : "claude"
                color: card.codex ? AppTheme.palette.text : "#FFD97757"
                size: 44
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                value: card.codex ? SignInRules.texts.codex : SignInRules.texts.claude
                style: Quilm.bodyStyle(AppTheme.palette).merge(Quilm.textStyle(18, 500))
            }
        }
        Repeater {
            model: [0.64, 0.94, 0.82]
            Rectangle {
                required property real modelData
                width: parent.width * modelData
                height: 16
                radius: 8
                color: "#FF292929"
            }
        }
    }
}
