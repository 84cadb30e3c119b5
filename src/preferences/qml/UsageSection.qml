import QtQuick
import Quilm
import TrevixPreferences

// The usage feature's part of the left panel: the usage button of `scope` (a UsageScope). The
// backends are asked for fresh usage once when the section appears.
Item {
    id: root
    objectName: "trevix-code-usage-section"
    required property var scope
    property var manageProviders: null
    readonly property Item button: button

    implicitHeight: button.implicitHeight
    Component.onCompleted: root.scope.refresh()

    UsageButton {
        id: button
        width: root.width
        height: implicitHeight
        scope: root.scope
        manageProviders: root.manageProviders
    }
}
