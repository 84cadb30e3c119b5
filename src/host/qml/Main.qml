import QtQuick
import Quilm

// The main window: the application frame around the workspace (empty until the shell lands).
App {
    objectName: "trevix-rivu-main-window"
    title: "Trevix Rivu"
    width: 1280
    height: 800
    minimumWidth: 480
    minimumHeight: 360
    visible: true
    themeMode: ThemeMode.System
    home: Component {
        Page {
            objectName: "trevix-code-workspace-frame"
        }
    }
}
