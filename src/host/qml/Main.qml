import QtQuick
import Quilm
import TrevixShell

// The main window: the application frame around the launch surface once start-up is done and the
// window's scope is mounted, and a minimal failure view with retry and quit when either failed. `startup` is the window's
// StartupStatus, `launchView` its LaunchView.
App {
    objectName: "trevix-rivu-main-window"
    title: "Trevix Rivu"
    width: 1280
    height: 800
    minimumWidth: 480
    minimumHeight: 360
    visible: true
    themeMode: !launchView.hasAppearance ? ThemeMode.System
                                         : launchView.dark ? ThemeMode.Dark : ThemeMode.Light
    home: Component {
        Page {
            objectName: "trevix-code-workspace-frame"

            // The launch surface: the sign-in page, then the signed-in account's scope.
            LaunchSurface {
                objectName: "trevix-rivu-root-view"
                anchors.fill: parent
                visible: startup.phase === "ready"
                launch: launchView
            }

            StartupFailureView {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                status: startup
            }
        }
    }
}
