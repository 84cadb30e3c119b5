import QtQuick
import QtQuick as QQ
import Quilm
import TrevixShell

// A ticket's request evidence: a row of square thumbnails (ShellLayout's sizes), each opening its
// image full screen, and the quoted excerpt (already formed) in small secondary type. `images` holds
// attachment maps; `imageSource` is the account's TicketRequestEvidenceImages, or null.
Column {
    id: root
    property var images: []
    property string excerpt: ""
    property var imageSource: null
    property string inspectLabel: ""
    spacing: ShellLayout.evidenceSpacing
    visible: images.length > 0 || excerpt !== ""

    Row {
        visible: root.images.length > 0
        height: ShellLayout.evidenceThumbnailSize
        spacing: ShellLayout.evidenceSpacing
        Repeater {
            model: root.images
            delegate: Rectangle {
                id: thumbnail
                required property var modelData
                required property int index
                objectName: "trevix-code-request-evidence-thumbnail-" + index
                property bool failed: false
                property int reloadCount: 0
                readonly property string imageUrl: root.imageSource
                    ? root.imageSource.source(modelData, reloadCount) : ""
                width: ShellLayout.evidenceThumbnailSize
                height: ShellLayout.evidenceThumbnailSize
                radius: 8
                clip: true
                color: AppTheme.palette.fill
                Accessible.role: Accessible.Button
                Accessible.name: root.inspectLabel

                Image {
                    id: picture
                    anchors.fill: parent
                    visible: !thumbnail.failed && status === Image.Ready
                    source: thumbnail.imageUrl
                    asynchronous: true
                    cache: false
                    fillMode: Image.PreserveAspectCrop
                    sourceSize: root.imageSource
                        ? root.imageSource.decodeSize(thumbnail.modelData, Screen.devicePixelRatio)
                        : Qt.size(ShellLayout.evidenceThumbnailSize, ShellLayout.evidenceThumbnailSize)
                    onStatusChanged: {
                        if (status === Image.Ready) thumbnail.failed = false
                        if (status === Image.Error) thumbnail.failed = true
                    }
                }
                Icon {
                    anchors.centerIn: parent
                    visible: thumbnail.imageUrl === "" || thumbnail.failed
                    glyph: 0xe88e
                    size: 18
                    color: AppTheme.palette.secondaryText
                }
                Pressable {
                    anchors.fill: parent
                    action: function() {
                        const hadFailed = thumbnail.failed
                        viewer.active = true
                        viewer.item.closedAction = function() {
                            if (hadFailed) {
                                thumbnail.failed = false
                                thumbnail.reloadCount += 1
                            }
                        }
                        viewer.item.showImage(thumbnail.imageUrl)
                    }
                }
            }
        }
    }

    Text {
        visible: root.excerpt !== ""
        width: root.width
        maxLines: 2
        elide: QQ.Text.ElideRight
        style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
        value: root.excerpt
    }

    // Made at the first inspection.
    Loader {
        id: viewer
        active: false
        sourceComponent: ImageLightboxPopup {
            property var closedAction: null
            onClosed: if (closedAction) { const next = closedAction; closedAction = null; next() }
        }
    }
}
