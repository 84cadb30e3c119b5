import QtQuick
import Quilm
import TrevixSignIn

// The product wordmark: on one line in wide windows, "Rivu" stacked under the product word
// below 520 wide, animating between the two; drawn in a box of the header's height, scaled down
// (never up) to fit the width it gets.
Item {
    id: wordmark
    objectName: "trevix-code-auth-wordmark"

    property real windowWidth: 0
    property real stackAmount: SignInRules.targetStackAmount(windowWidth)
    readonly property real boxHeight: SignInRules.wordmarkHeight(windowWidth, stackAmount)
    readonly property real boxWidth: boxHeight * canvas.aspect
    readonly property real fit: width > 0 && boxWidth > width ? width / boxWidth : 1

    Behavior on stackAmount {
        enabled: !Quilm.animationsDisabled
        NumberAnimation { duration: 320; easing.type: Easing.OutCubic }
    }

    implicitWidth: boxWidth
    implicitHeight: boxHeight * fit

    Accessible.role: Accessible.StaticText
    Accessible.name: Quilm.textOf(SignInRules.texts.title, wordmark)

    AuthWordmarkCanvas {
        id: canvas
        objectName: "trevix-code-auth-wordmark-canvas"
        stackAmount: wordmark.stackAmount
        anchors.horizontalCenter: parent.horizontalCenter
        width: wordmark.boxWidth * wordmark.fit
        height: wordmark.boxHeight * wordmark.fit
    }
}
