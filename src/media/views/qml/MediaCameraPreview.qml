import QtQuick
import QtQuick.Window
import QtMultimedia
import TrevixMedia

// The live picture of the camera, laid out to cover the box and clipped to it, under the focus
// surface. Rebuilt for each opened camera.
Item {
    id: root

    property MediaCameraObject camera: null
    property var focusLabel: ""
    // The device's orientation: a landscape screen shows the sensor's picture unturned.
    property bool landscape: Screen.orientation === Qt.LandscapeOrientation
                             || Screen.orientation === Qt.InvertedLandscapeOrientation
    readonly property alias surfaceState: focusState

    clip: true

    CameraFocusSurfaceState {
        id: focusState
        camera: root.camera
        box: Qt.size(root.width, root.height)
        landscape: root.landscape
    }

    CameraFocusSurface {
        objectName: "camera-focus-surface"
        anchors.fill: parent
        surfaceState: focusState
        label: root.focusLabel

        Repeater {
            // Keyed by the camera: a new camera gets a new output.
            model: root.camera && root.camera.cameraId !== "" ? [root.camera.cameraId] : []
            VideoOutput {
                objectName: "camera-platform-view"
                width: focusState.displayed.width
                height: focusState.displayed.height
                anchors.centerIn: parent
                scale: focusState.coverScale
                fillMode: VideoOutput.Stretch
                Component.onCompleted: root.camera.attachPreview(this)
            }
        }
    }
}
