import QtQuick
import QtQuick as QQ
import Quilm
import TrevixSignIn

// A slide's headline with its emphasis phrase in colour; without the phrase in it, the headline
// alone.
QQ.Text {
    id: caption

    property var headline
    property var phrase
    property color emphasisColor: "white"
    property real fontSize: 26
    readonly property var runs: SignInRules.captionRuns(Quilm.textOf(headline, caption),
                                                        Quilm.textOf(phrase, caption))

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    textFormat: QQ.Text.StyledText
    wrapMode: QQ.Text.WordWrap
    horizontalAlignment: QQ.Text.AlignHCenter
    color: "white"
    font.pixelSize: fontSize
    font.weight: 500
    font.letterSpacing: -0.4
    text: runs.map(function(run) {
        return run.emphasis ? "<font color=\"" + emphasisColor + "\">" + escaped(run.text) + "</font>"
                            : escaped(run.text)
    }).join("")
}
