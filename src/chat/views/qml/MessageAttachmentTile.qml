import QtQuick
import QtQuick as QQ
import Quilm
import TrevixChat

// One attachment of a message: an image thumbnail decoded at its shown size (the fallback box
// when it cannot load), which opens full screen, or a file tile that opens the attachment's
// address.
Item {
    id: root

    required property var attachment
    required property var timeline
    property real availableWidth: ChatLayout.attachmentMaximumWidth
    property bool loadFailed: false
    property int loadGeneration: 0
    readonly property bool isImage: attachment.kind === "image"
    readonly property var size: ChatLayout.attachmentSize(attachment.width, attachment.height,
                                                          availableWidth,
                                                          ChatLayout.attachmentMaximumHeight)

    objectName: "trevix-code-attachment-" + attachment.name
    implicitWidth: isImage ? size.width : fileTile.implicitWidth
    implicitHeight: isImage ? size.height : fileTile.implicitHeight
    onAttachmentChanged: loadFailed = false

    Rectangle {
        visible: root.isImage
        anchors.fill: parent
        radius: 16
        clip: true
        color: AppTheme.palette.onAccent
        QQ.Image {
            id: picture
            objectName: "trevix-code-attachment-image"
            anchors.fill: parent
            visible: !root.loadFailed && source.toString() !== ""
            source: root.isImage ? root.attachment.source : ""
            sourceSize.width: Math.ceil(root.size.width * Screen.devicePixelRatio)
            sourceSize.height: Math.ceil(root.size.height * Screen.devicePixelRatio)
            fillMode: QQ.Image.PreserveAspectCrop
            asynchronous: true
            cache: root.loadGeneration === 0
            onStatusChanged: {
                if (status === QQ.Image.Error) root.loadFailed = true
                else if (status === QQ.Image.Ready) root.loadFailed = false
            }
        }
        Rectangle {
            objectName: "trevix-code-attachment-fallback"
            anchors.fill: parent
            visible: root.loadFailed || picture.source.toString() === ""
            color: AppTheme.palette.fill
            QQ.Text {
                anchors.fill: parent
                anchors.margins: 12
                text: ChatLayout.imageFailureText
                horizontalAlignment: QQ.Text.AlignHCenter
                verticalAlignment: QQ.Text.AlignVCenter
                wrapMode: QQ.Text.Wrap
                maximumLineCount: 2
                elide: QQ.Text.ElideRight
                font.pixelSize: 12
                color: AppTheme.palette.secondaryText
            }
        }
    }

    Rectangle {
        id: fileTile
        visible: !root.isImage
        radius: 16
        color: AppTheme.palette.fill
        implicitWidth: Math.min(row.implicitWidth + 24, root.availableWidth)
        implicitHeight: row.implicitHeight + 20
        Row {
            id: row
            x: 12
            y: 10
            spacing: 8
            Icon {
                size: 20
                color: AppTheme.palette.icon
                glyph: root.attachment.kind === "video" ? 0xe038 : 0xe24d
            }
            QQ.Text {
                text: root.attachment.name
                font.pixelSize: 12
                elide: QQ.Text.ElideRight
                width: Math.min(implicitWidth, root.availableWidth - 64)
                color: AppTheme.palette.text
            }
        }
    }

    QQ.TapHandler {
        onTapped: {
            if (!root.isImage) {
                root.timeline.openLink(root.attachment.address)
                return
            }
            // A thumbnail that failed loads again once its lightbox has closed.
            const hadFailed = root.loadFailed
            viewer.active = true
            viewer.item.closedAction = function() {
                if (hadFailed) {
                    root.loadFailed = false
                    root.loadGeneration += 1
                }
            }
            viewer.item.showImage(root.attachment.source)
        }
    }

    // Made at the first inspection.
    QQ.Loader {
        id: viewer
        active: false
        sourceComponent: ImageLightboxPopup {
            objectName: "trevix-code-attachment-lightbox"
            property var closedAction: null
            onClosed: if (closedAction) { const next = closedAction; closedAction = null; next() }
        }
    }
}
