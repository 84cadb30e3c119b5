import QtQuick
import QtQuick as QQ
import Quilm
import TrevixShell

// The main window: the application frame around the launch surface once start-up is done, and a
// minimal failure view with retry and quit when start-up failed. `startup` is the window's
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

            Column {
                objectName: "trevix-rivu-startup-failure"
                visible: startup.phase === "failed"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                spacing: 16

                Text {
                    width: parent.width
                    align: QQ.Text.AlignHCenter
                    value: startup.failureMessage
                }
                // What could not start and why, in the failure's own words.
                Text {
                    objectName: "trevix-rivu-startup-failure-detail"
                    visible: startup.failureDetail !== ""
                    width: parent.width
                    align: QQ.Text.AlignHCenter
                    style: Quilm.textStyle(13, 0)
                    value: startup.failureDetail
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 12
                    Button {
                        objectName: "trevix-rivu-startup-retry"
                        size: ButtonSize.Small
                        action: function() { startup.retry() }
                        ButtonLabel { value: startup.retryLabel }
                    }
                    Button {
                        objectName: "trevix-rivu-startup-quit"
                        size: ButtonSize.Small
                        variant: ButtonVariant.Outlined
                        action: function() { startup.quit() }
                        ButtonLabel { value: startup.quitLabel }
                    }
                }
            }
        }
    }
}
