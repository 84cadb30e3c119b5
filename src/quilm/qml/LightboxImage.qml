import QtQuick
import QtQuick as QQ
import Quilm

// The lightbox's image: loaded from `source` with a 30-second limit for its first frame, shown
// fitted and centred in `imageBox` (the box the lightbox measures), or the failure view with a
// retry. Each retry builds a new image view.
Item {
    id: root

    property url source
    property var labels: LightboxTexts.standardLabels
    readonly property alias imageBox: box
    readonly property alias load: load

    LightboxImageLoad { id: load; source: root.source }

    Item {
        id: box
        objectName: "quilm-lightbox-image"
        anchors.centerIn: parent
        readonly property var shown: views.count > 0 ? views.itemAt(0) : null
        width: load.showsFailure ? failure.width
             : shown && shown.status === QQ.Image.Ready ? shown.paintedWidth : root.width
        height: load.showsFailure ? failure.height
              : shown && shown.status === QQ.Image.Ready ? shown.paintedHeight : root.height

        ImageLightboxFailure {
            id: failure
            visible: load.showsFailure
            anchors.centerIn: parent
            width: Math.min(implicitWidth, root.width)
            height: implicitHeight
            labels: root.labels
            retryAction: load.hasSource ? function() { load.retry() } : null
        }

        // The retry count keys the image view: a new count, a new view.
        Repeater {
            id: views
            model: load.hasSource && !load.timedOut ? [load.retryCount] : []
            delegate: QQ.Image {
                objectName: "quilm-lightbox-image-view"
                required property int modelData
                anchors.centerIn: parent
                width: root.width
                height: root.height
                visible: !load.showsFailure
                source: root.source
                fillMode: QQ.Image.PreserveAspectFit
                asynchronous: true
                // After a retry the toolkit's cache must not answer with the old failure.
                cache: modelData === 0
                onStatusChanged: {
                    if (status === QQ.Image.Ready) load.frameArrived()
                    else if (status === QQ.Image.Error) load.loadFailed()
                }
                Component.onCompleted: if (status === QQ.Image.Ready) load.frameArrived()

                Rectangle {
                    objectName: "quilm-lightbox-placeholder"
                    anchors.fill: parent
                    visible: parent.status !== QQ.Image.Ready
                    color: AppTheme.palette.onAccent
                }
            }
        }
    }
}
