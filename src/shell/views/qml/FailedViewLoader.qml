import QtQuick
import QtQuick as QQ
import Quilm

// The engine's failure view in place of `target`'s view when that view failed to load: the
// unknown-failure text only, never the failure's details, under a fresh key each time it shows.
// It shows once the engine has installed its failure presentation, which `failures` (the window's
// LaunchView) reads.
Loader {
    id: root
    required property Loader target
    property var failures: null
    anchors.fill: target
    active: root.failures !== null && root.failures.replacesFailedViews
            && root.target.status === Loader.Error
    sourceComponent: Item {
        id: view
        objectName: "trevix-code-failure-view"
        readonly property var shown: root.failures.failureView()
        readonly property string failureKey: view.shown.key !== undefined ? view.shown.key : ""

        Text {
            anchors.centerIn: parent
            width: Math.min(parent.width - 32, 420)
            align: QQ.Text.AlignHCenter
            value: view.shown.message !== undefined ? view.shown.message : ""
        }
    }
}
