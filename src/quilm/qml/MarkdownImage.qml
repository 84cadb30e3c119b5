import QtQuick
import QtQuick as QQ
import Quilm

// One image of a markdown body: built by the caller's `imageBuilder` (a component that may declare
// `address`, `title` and `alt`) when given, else by the default view: the image at its natural
// size, at most `maximumWidth` wide, or its alternative text while it cannot be shown (an address
// it may not load, a failed load).
Loader {
    id: root

    property string address
    property string title
    property string alt
    property Component imageBuilder
    property real maximumWidth: 0
    property var styleSheet

    sourceComponent: imageBuilder !== null ? imageBuilder : defaultView
    onLoaded: {
        if (root.imageBuilder === null) return
        if ("address" in item) item.address = root.address
        if ("title" in item) item.title = root.title
        if ("alt" in item) item.alt = root.alt
    }

    Component {
        id: defaultView
        Item {
            objectName: "quilm-markdown-image"
            readonly property url source: MessageLayout.imageUrl(root.address)
            readonly property bool showsImage: source.toString() !== "" && picture.status !== Image.Error
            readonly property bool loading: picture.status === Image.Loading
            readonly property real naturalWidth: picture.implicitWidth
            implicitWidth: showsImage ? Math.min(picture.implicitWidth, root.maximumWidth)
                                      : Math.min(altText.implicitWidth, root.maximumWidth)
            implicitHeight: !showsImage ? altText.implicitHeight
                          : picture.implicitWidth > 0 ? implicitWidth * picture.implicitHeight / picture.implicitWidth
                          : 0
            width: implicitWidth
            height: implicitHeight

            Image {
                id: picture
                objectName: "quilm-markdown-image-picture"
                anchors.fill: parent
                visible: parent.showsImage
                source: parent.source
                // Network images load in the background; local files and data decode at once,
                // so the message's height is known when it is first laid out.
                asynchronous: parent.source.toString().startsWith("http")
                cache: true
                fillMode: Image.PreserveAspectFit
            }
            QQ.Text {
                id: altText
                objectName: "quilm-markdown-image-alt"
                width: Math.min(implicitWidth, root.maximumWidth)
                visible: !parent.showsImage
                text: root.alt
                textFormat: QQ.Text.PlainText
                wrapMode: QQ.Text.Wrap
                color: AppTheme.palette.secondaryText
                font.pixelSize: root.styleSheet ? root.styleSheet.paragraph.fontSize : 15
                font.italic: true
            }
        }
    }
}
