import QtQuick
import QtQuick as QQ
import Quilm

// The blocks of a markdown body (see MessageLayout.blocks), laid out in a column with the style
// sheet's spacing. Quotes and list items hold blocks of their own, shown by this view again.
Column {
    id: root

    property var blocks: []
    property var styleSheet
    property var onTapLink: null
    property Component imageBuilder

    spacing: styleSheet.blockSpacing

    function tap(link) {
        // A link without a target does nothing.
        if (link !== "" && root.onTapLink) root.onTapLink(link)
    }

    Repeater {
        model: root.blocks

        Loader {
            id: block
            required property var modelData
            width: root.width
            sourceComponent: modelData.kind === "heading" ? heading
                           : modelData.kind === "code" ? code
                           : modelData.kind === "quote" ? quote
                           : modelData.kind === "list" ? list
                           : modelData.kind === "rule" ? rule
                           : paragraph

            Component {
                id: paragraph
                Column {
                    spacing: root.styleSheet.blockSpacing
                    QQ.Text {
                        width: block.width
                        visible: block.modelData.html !== ""
                        text: block.modelData.html
                        textFormat: QQ.Text.RichText
                        wrapMode: QQ.Text.Wrap
                        color: root.styleSheet.paragraph.color
                        linkColor: root.styleSheet.link.color
                        font.pixelSize: root.styleSheet.paragraph.fontSize
                        lineHeight: root.styleSheet.lineHeight
                        onLinkActivated: function(link) { root.tap(link) }
                    }
                    Repeater {
                        model: block.modelData.images
                        Loader {
                            required property var modelData
                            sourceComponent: root.imageBuilder
                            onLoaded: {
                                if ("address" in item) item.address = modelData.source
                                if ("title" in item) item.title = modelData.title
                                if ("alt" in item) item.alt = modelData.alt
                            }
                        }
                    }
                }
            }

            Component {
                id: heading
                QQ.Text {
                    readonly property var style: block.modelData.level <= 1 ? root.styleSheet.h1
                                               : block.modelData.level === 2 ? root.styleSheet.h2
                                               : root.styleSheet.h3
                    width: block.width
                    text: block.modelData.html
                    textFormat: QQ.Text.RichText
                    wrapMode: QQ.Text.Wrap
                    color: style.color
                    linkColor: root.styleSheet.link.color
                    font.pixelSize: style.fontSize
                    font.weight: style.fontWeight > 0 ? style.fontWeight : QQ.Font.DemiBold
                    onLinkActivated: function(link) { root.tap(link) }
                }
            }

            Component {
                id: code
                Rectangle {
                    width: block.width
                    height: codeText.implicitHeight + 24
                    radius: root.styleSheet.codeBlockRadius
                    color: root.styleSheet.codeBackground
                    QQ.Text {
                        id: codeText
                        x: 12
                        y: 12
                        width: parent.width - 24
                        text: block.modelData.text
                        textFormat: QQ.Text.PlainText
                        wrapMode: QQ.Text.Wrap
                        color: root.styleSheet.code.color
                        font.family: root.styleSheet.codeFontFamily
                        font.pixelSize: root.styleSheet.code.fontSize
                    }
                }
            }

            Component {
                id: quote
                Rectangle {
                    width: block.width
                    height: inner.item ? inner.item.implicitHeight + 24 : 24
                    radius: root.styleSheet.quoteRadius
                    color: root.styleSheet.quoteBackground
                    Loader {
                        id: inner
                        x: 12
                        y: 12
                        width: parent.width - 24
                        source: "MarkdownBlocks.qml"
                        onLoaded: {
                            item.width = Qt.binding(function() { return inner.width })
                            item.styleSheet = root.styleSheet.quoted || root.styleSheet
                            item.onTapLink = root.onTapLink
                            item.imageBuilder = root.imageBuilder
                            item.blocks = block.modelData.blocks
                        }
                    }
                }
            }

            Component {
                id: list
                Column {
                    spacing: 4
                    Repeater {
                        model: block.modelData.items
                        Row {
                            id: itemRow
                            required property var modelData
                            required property int index
                            spacing: 6
                            QQ.Text {
                                id: bullet
                                // Set on the first line's baseline, as the item's text.
                                text: block.modelData.ordered ? (block.modelData.start + itemRow.index) + "."
                                                              : "\u2022"
                                color: root.styleSheet.paragraph.color
                                font.pixelSize: root.styleSheet.paragraph.fontSize
                                lineHeight: root.styleSheet.lineHeight
                            }
                            Loader {
                                width: block.width - bullet.width - 6
                                source: "MarkdownBlocks.qml"
                                onLoaded: {
                                    item.width = Qt.binding(function() { return width })
                                    item.styleSheet = root.styleSheet
                                    item.onTapLink = root.onTapLink
                                    item.imageBuilder = root.imageBuilder
                                    item.blocks = itemRow.modelData
                                }
                            }
                        }
                    }
                }
            }

            Component {
                id: rule
                Rectangle {
                    width: block.width
                    height: 1
                    color: root.styleSheet.quoteBackground
                }
            }
        }
    }
}
