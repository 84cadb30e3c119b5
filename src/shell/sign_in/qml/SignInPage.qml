import QtQuick
import Quilm
import TrevixSignIn

// The sign-in page while nobody is signed in: the loading view while the session prepares a
// freshly signed-in account, else the e-mail code form over a flow made for this page and
// disposed with it. Always on the dark palette, whatever the window's theme.
Item {
    id: page
    objectName: "trevix-code-sign-in-page"

    readonly property alias flow: flow

    SignInFlow { id: flow }

    AppTheme {
        anchors.fill: parent
        palette: Quilm.darkPalette

        DefaultTextStyle {
            anchors.fill: parent
            style: Quilm.bodyStyle(AppTheme.palette)

            Loader {
                anchors.fill: parent
                sourceComponent: !flow.available || flow.preparing ? loading : form
            }
        }
    }

    Component {
        id: loading
        AuthSessionLoading {}
    }

    Component {
        id: form
        EmailOtpForm { flow: page.flow }
    }
}
