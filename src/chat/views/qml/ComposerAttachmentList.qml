import QtQuick
import QtQuick as QQ
import Quilm
import TrevixChat

// The draft's pending images above the composer's field: thumbnails 66 high and 8 apart (a
// rendered sketch fits whole in a narrower tile), each opening its image full screen, with a round
// remove button over its top-right corner.
QQ.ListView {
    id: root
    objectName: "trevix-code-composer-attachments"

    required property ChatComposerModel composer

    height: composer.attachmentStripHeight
    orientation: QQ.ListView.Horizontal
    spacing: 8
    // Room for the last tile's remove button, which overhangs its corner.
    rightMargin: 5
    boundsBehavior: QQ.Flickable.StopAtBounds
    model: composer.pendingAttachments

    delegate: Item {
        id: tile
        required property var modelData
        required property int index
        objectName: "trevix-code-pending-attachment-" + index
        width: modelData.width
        height: modelData.height

        QQ.Rectangle {
            anchors.fill: parent
            radius: 14
            clip: true
            color: AppTheme.palette.fill
            QQ.Image {
                objectName: "trevix-code-pending-attachment-image"
                anchors.fill: parent
                source: tile.modelData.source
                sourceSize.width: Math.ceil(tile.width * Screen.devicePixelRatio)
                sourceSize.height: Math.ceil(tile.height * Screen.devicePixelRatio)
                fillMode: tile.modelData.cover ? QQ.Image.PreserveAspectCrop
                                               : QQ.Image.PreserveAspectFit
                asynchronous: true
            }
            Pressable {
                objectName: "trevix-code-pending-attachment-open-" + tile.index
                anchors.fill: parent
                action: function() {
                    viewer.active = true
                    viewer.item.showImage(tile.modelData.source)
                }
            }
        }

        CircleIconButton {
            objectName: "trevix-code-pending-attachment-remove-" + tile.index
            x: tile.width - width + 5
            y: -5
            diameter: 24
            iconSize: 15
            glyph: 0xe5cd  // close
            action: function() { root.composer.removeAttachment(tile.modelData.id) }
        }
    }

    // Made at the first inspection.
    QQ.Loader {
        id: viewer
        active: false
        sourceComponent: ImageLightboxPopup {}
    }
}
