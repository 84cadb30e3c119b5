import QtQuick
import QtQuick as QQ
import Quilm
import TrevixShell

// What the window shows below its frame, on the palette's background: the sign-in page while
// nobody is signed in (a plain text where that page cannot load), then the account scope:
// its loader or failure, the host entry page, or the workspace. `launch` is the window's
// LaunchView; it decides, this only shows.
Item {
    id: surface
    objectName: "trevix-code-launch-surface"
    required property var launch
    readonly property string screen: launch ? launch.screen : "starting"
    // The account inspection's sheets open here, on the window's root navigator.
    Binding { target: surface.launch; property: "sheetPlace"; value: surface; when: surface.launch !== null }

    // The account's sheets stand on the window's navigator, which stays when the account goes.
    Connections {
        target: surface.launch
        function onAccountViewsClosing() { ModalSheet.dismissAll(surface) }
    }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.palette.background
    }

    // The app layout scope: what lies below reads `AppScope.mobile` of the width given here.
    AppScope {
        id: appScope
        objectName: "trevix-code-app-scope"
        anchors.fill: parent

        Loader {
            id: signIn
            objectName: "trevix-code-sign-in"
            anchors.fill: parent
            active: surface.screen === "signIn"
            source: active ? surface.launch.signInPage : ""
        }

        Text {
            objectName: "trevix-code-sign-in-unavailable"
            visible: signIn.active && signIn.status === Loader.Error
            anchors.centerIn: parent
            align: QQ.Text.AlignHCenter
            value: surface.launch ? surface.launch.signInUnavailableText : ""
        }

        Loader {
            objectName: "trevix-code-account-loading"
            anchors.fill: parent
            active: surface.screen === "loading" || surface.screen === "failure"
            sourceComponent: AccountLoading {
                launch: surface.launch
            }
        }

        Loader {
            objectName: "trevix-code-host-entry"
            anchors.fill: parent
            active: surface.screen === "hostEntry" && surface.launch.hosts !== null
            sourceComponent: HostEntryPage {
                hosts: surface.launch.hosts
            }
        }

        // By its address: the workspace's many types (and the effects its panes draw) load when
        // it first shows, not with the sign-in page before it.
        Loader {
            id: workspace
            objectName: "trevix-code-account-workspace"
            anchors.fill: parent
            active: surface.screen === "workspace" || surface.screen === "projectGate"
            function follow() {
                if (active) setSource("AccountWorkspace.qml", { launch: surface.launch })
                else source = ""
            }
            onActiveChanged: follow()
            Component.onCompleted: follow()
        }
    }
}
