import QtQuick
import TrevixMedia

// Shows its child; while shown, suspends the camera when the application leaves the foreground
// and reopens it when it returns.
Item {
    id: root

    default property alias content: body.data
    property MediaCameraObject camera: null
    readonly property alias watcher: watcher

    MediaCameraLifecycleWatcher { id: watcher; camera: root.visible ? root.camera : null }
    Item { id: body; anchors.fill: parent }
}
