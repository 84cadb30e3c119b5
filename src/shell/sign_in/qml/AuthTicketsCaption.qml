import QtQuick
import QtQuick as QQ
import Quilm
import TrevixSignIn

// The tickets slide's caption: two texts side by side, the second in colour, wrapping when
// needed.
Flow {
    id: caption

    property real fontSize: 26
    spacing: fontSize / 4
    // Centres the lines the flow fills.
    leftPadding: Math.max(0, (width - lead.implicitWidth - emphasis.implicitWidth - spacing) / 2)

    QQ.Text {
        id: lead
        text: Quilm.textOf(SignInRules.texts.ticketsLead, caption)
        color: "white"
        font.pixelSize: caption.fontSize
        font.weight: 500
        font.letterSpacing: -0.4
    }
    QQ.Text {
        id: emphasis
        text: Quilm.textOf(SignInRules.texts.ticketsEmphasis, caption)
        color: "#FF686BED"
        font.pixelSize: caption.fontSize
        font.weight: 500
        font.letterSpacing: -0.4
    }
}
