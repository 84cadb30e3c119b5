import QtQuick
import QtQuick as QQ
import QtQuick.Controls.Basic as Controls
import Quilm
import TrevixSignIn

// The e-mail code form: the e-mail step, the code step below it once a code was sent, and the
// name step of a new account, placed by the entry layout. Every field and button is disabled
// while the flow is busy, and the primary button then shows a spinner. A tap outside the fields
// dismisses the keyboard.
Item {
    id: form
    objectName: "trevix-code-auth-entry-viewport"

    required property SignInFlow flow
    property real codeFieldHeight: -1
    readonly property bool busy: flow.busy
    readonly property var errorText: flow.errorText
    readonly property string errorPlacement: flow.errorPlacement

    // The code field shows the challenge's development code, or nothing, whenever a new
    // challenge arrives.
    readonly property int challengeGeneration: flow.challengeGeneration
    function resetCode() { codeField.text = flow.developmentCode }
    Component.onCompleted: resetCode()
    onChallengeGenerationChanged: resetCode()

    function requestAction() { if (!form.busy) flow.request(emailField.text) }
    function resendAction() { if (!form.busy) flow.resend(emailField.text) }
    function signInAction() { if (!form.busy) flow.signIn(emailField.text, codeField.text) }
    function nameAction() { if (!form.busy) flow.submitName(nameField.text) }
    function skipAction() { if (!form.busy) flow.skip() }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.palette.background
    }

    TapHandler {
        onTapped: KeyboardFocus.dismiss()
    }

    AuthEntryLayout {
        anchors.fill: parent
        header: header
        steps: steps
        showcaseAllowed: SignInRules.showcaseAllowed(form.flow.profileStep, Quilm.media.keyboardInset)
        codeFieldAllowance: SignInRules.codeFieldAllowance(form.flow.hasChallenge, form.codeFieldHeight)
    }

    EmailOtpHeader {
        id: header
        nameStep: form.flow.profileStep
        windowWidth: form.width
    }

    Column {
        id: steps
        objectName: "trevix-code-auth-steps"

        TextField {
            id: emailField
            objectName: "trevix-code-email"
            visible: !form.flow.profileStep
            width: parent.width
            hint: SignInRules.texts.emailHint
            fontSize: 16
            filled: false
            enabled: !form.busy
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            errorText: form.errorPlacement === "email" ? form.errorText : null
            onSubmittedAction: function() { form.requestAction() }
        }
        Item { visible: emailField.visible; width: 1; height: 12 }

        Button {
            objectName: "trevix-code-email-submit"
            visible: !form.flow.profileStep && !form.flow.hasChallenge
            width: parent.width
            variant: ButtonVariant.Outlined
            onPrimaryOutlined: true
            enabled: !form.busy
            action: function() { form.requestAction() }
            ButtonLabel { visible: !form.busy; value: SignInRules.texts.continueLabel }
            EmailOtpProgress { visible: form.busy }
        }

        TextField {
            id: codeField
            objectName: "trevix-code-otp"
            visible: !form.flow.profileStep && form.flow.hasChallenge
            width: parent.width
            hint: SignInRules.texts.codeHint
            fontSize: 16
            filled: false
            maxLength: 6
            enabled: !form.busy
            inputMethodHints: Qt.ImhDigitsOnly
            errorText: form.errorPlacement === "code" ? form.errorText : null
            // Digits only, typed or pasted.
            onTextChanged: {
                const digits = text.replace(/[^0-9]/g, "").slice(0, 6)
                if (digits !== text) text = digits
            }
            onSubmittedAction: function() { form.signInAction() }
            onHeightChanged: if (visible) form.codeFieldHeight = height
            // Focused when it appears, as the e-mail field never is.
            onVisibleChanged: if (visible) { form.codeFieldHeight = height; forceActiveFocus() }
            endAction: Component {
                Button {
                    id: resend
                    objectName: "trevix-code-otp-resend"
                    readonly property bool available: form.flow.resendEnabled
                    readonly property string tooltip: Quilm.textOf(form.flow.resendTooltip, resend)
                    width: 32
                    height: 32
                    textOnly: true
                    variant: ButtonVariant.Outlined
                    enabled: available && !form.busy
                    action: function() { form.resendAction() }
                    Accessible.name: tooltip
                    Icon {
                        glyph: 0xe5d5  // refresh
                        size: 18
                        color: resend.enabled ? AppTheme.palette.icon : AppTheme.palette.secondaryText
                    }
                    HoverHandler { id: hover }
                    Controls.ToolTip.visible: hover.hovered
                    Controls.ToolTip.text: tooltip
                }
            }
        }
        Item { visible: codeField.visible && emulator.visible; width: 1; height: 8 }
        Text {
            id: emulator
            objectName: "trevix-code-otp-emulator"
            visible: codeField.visible && form.flow.developmentCode !== ""
            width: parent.width
            align: QQ.Text.AlignHCenter
            value: form.flow.developmentCodeText
            style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
        }
        Item { visible: codeField.visible; width: 1; height: 12 }
        Button {
            objectName: "trevix-code-otp-submit"
            visible: codeField.visible
            width: parent.width
            variant: ButtonVariant.Outlined
            onPrimaryOutlined: true
            enabled: !form.busy
            action: function() { form.signInAction() }
            ButtonLabel { visible: !form.busy; value: SignInRules.texts.signInLabel }
            EmailOtpProgress { visible: form.busy }
        }

        TextField {
            id: nameField
            objectName: "trevix-code-name"
            visible: form.flow.profileStep
            width: parent.width
            hint: SignInRules.texts.nameHint
            fontSize: 16
            filled: false
            maxLength: 120
            enabled: !form.busy
            inputMethodHints: Qt.ImhNoPredictiveText
            errorText: form.errorPlacement === "name" ? form.errorText : null
            onSubmittedAction: function() { form.nameAction() }
            onVisibleChanged: if (visible) forceActiveFocus()
        }
        Item { visible: nameField.visible; width: 1; height: 12 }
        Button {
            objectName: "trevix-code-name-submit"
            visible: nameField.visible
            width: parent.width
            variant: ButtonVariant.Outlined
            onPrimaryOutlined: true
            enabled: !form.busy
            action: function() { form.nameAction() }
            ButtonLabel { visible: !form.busy; value: SignInRules.texts.continueLabel }
            EmailOtpProgress { visible: form.busy }
        }
        Item { visible: nameField.visible; width: 1; height: 8 }
        Button {
            objectName: "trevix-code-name-skip"
            visible: nameField.visible
            width: parent.width
            textOnly: true
            enabled: !form.busy
            action: function() { form.skipAction() }
            ButtonLabel { value: SignInRules.texts.skipLabel }
        }
    }
}
