import QtQuick
import QtQuick as QQ
import Quilm
import TrevixChat

// An image in a message's markdown: loaded only from https on a public host and decoded at the
// width it is shown at; otherwise, and when it fails to load, its label.
Item {
    id: root

    property string address
    property string alt
    property string title
    readonly property string source: ChatLayout.markdownImageSource(address)
    readonly property string label: alt.trim() !== "" ? alt.trim() : address
    readonly property bool showsImage: source !== "" && picture.status !== QQ.Image.Error
    // The markdown loader that holds it says how wide it may be.
    readonly property real maximumWidth: parent && parent.maximumWidth > 0 ? parent.maximumWidth : 320

    objectName: "trevix-code-markdown-image"
    implicitWidth: showsImage ? Math.min(picture.implicitWidth, maximumWidth)
                              : Math.min(labelText.implicitWidth, maximumWidth)
    implicitHeight: !showsImage ? labelText.implicitHeight
                  : picture.implicitWidth > 0 ? implicitWidth * picture.implicitHeight / picture.implicitWidth
                  : 0
    width: implicitWidth
    height: implicitHeight

    QQ.Image {
        id: picture
        anchors.fill: parent
        visible: root.showsImage
        source: root.source
        asynchronous: true
        // Never more pixels than the message shows.
        sourceSize.width: Math.ceil(Math.max(1, root.maximumWidth) * Screen.devicePixelRatio)
        fillMode: QQ.Image.PreserveAspectFit
    }
    QQ.Text {
        id: labelText
        objectName: "trevix-code-markdown-image-label"
        width: Math.min(implicitWidth, root.maximumWidth)
        visible: !root.showsImage
        text: root.label
        textFormat: QQ.Text.PlainText
        wrapMode: QQ.Text.Wrap
        font.pixelSize: 15
        color: AppTheme.palette.secondaryText
    }
}
