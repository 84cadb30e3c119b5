import QtQuick
import QtQuick as QQ
import Quilm
import TrevixSignIn

// The form's header: the wordmark, or on the name step the name prompt.
Item {
    id: header

    property bool nameStep: false
    property real windowWidth: 0

    implicitWidth: nameStep ? prompt.implicitWidth : wordmark.implicitWidth
    implicitHeight: nameStep ? prompt.implicitHeight : wordmark.implicitHeight

    AuthWordmark {
        id: wordmark
        visible: !header.nameStep
        width: header.width
        windowWidth: header.windowWidth
    }

    Text {
        id: prompt
        objectName: "trevix-code-auth-name-prompt"
        visible: header.nameStep
        width: header.width
        align: QQ.Text.AlignHCenter
        value: SignInRules.texts.nameHint
        style: Quilm.titleStyle(AppTheme.palette).merge(Quilm.textStyle(24, 500))
        font.letterSpacing: -0.5
    }
}
