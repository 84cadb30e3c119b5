import QtQuick
import QtQuick as QQ
import Quilm

// The blocks of a markdown body (see MessageLayout.blocks), laid out in a column with the style
// sheet's spacing. Quotes and list items hold blocks of their own, shown by this view again.
// `firstBaseline` is the baseline of the first line of text, from the top: list bullets sit on it.
Column {
    id: root

    property var blocks: []
    property var styleSheet
    property var onTapLink: null
    property Component imageBuilder
    property real firstBaseline: 0

    spacing: styleSheet.blockSpacing

    function tap(link) {
        // A link without a target does nothing.
        if (link !== "" && root.onTapLink) root.onTapLink(link)
    }

    function alignmentOf(name) {
        return name === "center" ? QQ.Text.AlignHCenter
             : name === "right" ? QQ.Text.AlignRight
             : QQ.Text.AlignLeft
    }

    Repeater {
        model: root.blocks

        Loader {
            id: block
            required property var modelData
            required property int index
            width: root.width
            sourceComponent: modelData.kind === "heading" ? heading
                           : modelData.kind === "code" ? code
                           : modelData.kind === "quote" ? quote
                           : modelData.kind === "list" ? list
                           : modelData.kind === "table" ? table
                           : modelData.kind === "rule" ? rule
                           : modelData.images.length > 0 ? paragraphWithImages
                           : paragraph

            Binding {
                target: root
                property: "firstBaseline"
                value: block.item ? block.item.firstBaseline : 0
                when: block.index === 0
                restoreMode: Binding.RestoreNone
            }

            // Most paragraphs hold no image: their text alone, without a column and repeater.
            Component {
                id: paragraph
                QQ.Text {
                    readonly property real firstBaseline: block.modelData.html !== "" ? baselineOffset : 0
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
            }

            Component {
                id: paragraphWithImages
                Column {
                    readonly property real firstBaseline: block.modelData.html !== "" ? paragraphText.baselineOffset : 0
                    spacing: root.styleSheet.blockSpacing
                    QQ.Text {
                        id: paragraphText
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
                        MarkdownImage {
                            required property var modelData
                            address: modelData.source
                            title: modelData.title
                            alt: modelData.alt
                            imageBuilder: root.imageBuilder
                            maximumWidth: block.width
                            styleSheet: root.styleSheet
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
                    readonly property real firstBaseline: baselineOffset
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
                    readonly property real firstBaseline: codeText.y + codeText.baselineOffset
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
                    readonly property real firstBaseline: inner.y + (inner.item ? inner.item.firstBaseline : 0)
                    width: block.width
                    height: inner.item ? inner.item.implicitHeight + 24 : 24
                    radius: root.styleSheet.quoteRadius
                    color: root.styleSheet.quoteBackground
                    Loader {
                        id: inner
                        x: 12
                        y: 12
                        width: parent.width - 24
                        // Made with its blocks at once, not laid out empty first; it follows
                        // the loader's width.
                        Component.onCompleted: setSource("MarkdownBlocks.qml", {
                            styleSheet: root.styleSheet.quoted || root.styleSheet,
                            onTapLink: root.onTapLink,
                            imageBuilder: root.imageBuilder,
                            blocks: block.modelData.blocks
                        })
                    }
                }
            }

            Component {
                id: list
                Column {
                    id: listColumn
                    property real firstBaseline: 0
                    spacing: 4
                    Repeater {
                        model: block.modelData.items
                        Item {
                            id: itemRow
                            required property var modelData
                            required property int index
                            // The bullet sits on the first line's baseline of the item's first
                            // block, whatever that block's size.
                            readonly property real contentBaseline: itemBlocks.item ? itemBlocks.item.firstBaseline : 0
                            readonly property real lineBaseline: Math.max(contentBaseline, bullet.baselineOffset)
                            width: block.width
                            height: Math.max(itemBlocks.y + (itemBlocks.item ? itemBlocks.item.implicitHeight : 0),
                                             bullet.y + bullet.height)
                            Binding {
                                target: listColumn
                                property: "firstBaseline"
                                value: itemRow.lineBaseline
                                when: itemRow.index === 0
                                restoreMode: Binding.RestoreNone
                            }
                            QQ.Text {
                                id: bullet
                                objectName: "quilm-markdown-bullet"
                                y: itemRow.lineBaseline - baselineOffset
                                text: block.modelData.ordered ? (block.modelData.start + itemRow.index) + "."
                                                              : "\u2022"
                                color: root.styleSheet.paragraph.color
                                font.pixelSize: root.styleSheet.paragraph.fontSize
                                lineHeight: root.styleSheet.lineHeight
                            }
                            Loader {
                                id: itemBlocks
                                objectName: "quilm-markdown-item"
                                // An item of one paragraph without images, the most common, is
                                // its text alone; others are blocks of their own.
                                readonly property bool plain: itemRow.modelData.length === 1
                                                              && itemRow.modelData[0].kind === "paragraph"
                                                              && itemRow.modelData[0].images.length === 0
                                x: bullet.width + 6
                                y: itemRow.lineBaseline - itemRow.contentBaseline
                                width: block.width - bullet.width - 6
                                sourceComponent: plain ? itemText : null
                                Component.onCompleted: if (!plain) setSource("MarkdownBlocks.qml", {
                                    styleSheet: root.styleSheet,
                                    onTapLink: root.onTapLink,
                                    imageBuilder: root.imageBuilder,
                                    blocks: itemRow.modelData
                                })
                                Component {
                                    id: itemText
                                    QQ.Text {
                                        readonly property real firstBaseline: baselineOffset
                                        text: itemRow.modelData[0].html
                                        textFormat: QQ.Text.RichText
                                        wrapMode: QQ.Text.Wrap
                                        color: root.styleSheet.paragraph.color
                                        linkColor: root.styleSheet.link.color
                                        font.pixelSize: root.styleSheet.paragraph.fontSize
                                        lineHeight: root.styleSheet.lineHeight
                                        onLinkActivated: function(link) { root.tap(link) }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // Columns share the width equally; a row is as high as its highest cell. Header cells
            // are bold; each column keeps the alignment its delimiter row gives it.
            Component {
                id: table
                Item {
                    id: tableView
                    objectName: "quilm-markdown-table"
                    readonly property int columns: Math.max(1, block.modelData.columns)
                    readonly property real columnWidth: (block.width - 1) / columns
                    readonly property real cellPadding: root.styleSheet.tableCellPadding || 8
                    property real firstBaseline: 0
                    readonly property color lineColor: root.styleSheet.tableBorder || root.styleSheet.quoteBackground
                    width: block.width
                    height: rowsColumn.height + 1

                    Column {
                        id: rowsColumn
                        Repeater {
                            model: block.modelData.rows
                            Row {
                                id: tableRow
                                objectName: "quilm-markdown-table-row"
                                required property var modelData
                                required property int index
                                property real rowHeight: 0
                                function measure() {
                                    let tallest = 0
                                    for (let i = 0; i < cells.count; ++i) {
                                        const cell = cells.itemAt(i)
                                        if (cell) tallest = Math.max(tallest, cell.needed)
                                    }
                                    rowHeight = tallest
                                }
                                Repeater {
                                    id: cells
                                    model: tableRow.modelData
                                    onItemAdded: tableRow.measure()
                                    onItemRemoved: tableRow.measure()
                                    Item {
                                        id: cell
                                        objectName: "quilm-markdown-table-cell"
                                        required property var modelData
                                        required property int index
                                        readonly property real needed: cellColumn.implicitHeight + 2 * tableView.cellPadding + 1
                                        onNeededChanged: tableRow.measure()
                                        width: tableView.columnWidth
                                        height: tableRow.rowHeight
                                        Binding {
                                            target: tableView
                                            property: "firstBaseline"
                                            value: cellText.y + cellColumn.y + cellText.baselineOffset
                                            when: tableRow.index === 0 && cell.index === 0
                                            restoreMode: Binding.RestoreNone
                                        }
                                        Rectangle { width: parent.width; height: 1; color: tableView.lineColor }
                                        Rectangle { width: 1; height: parent.height; color: tableView.lineColor }
                                        Column {
                                            id: cellColumn
                                            x: 1 + tableView.cellPadding
                                            y: 1 + tableView.cellPadding
                                            width: parent.width - 1 - 2 * tableView.cellPadding
                                            QQ.Text {
                                                id: cellText
                                                width: parent.width
                                                visible: cell.modelData.html !== ""
                                                text: cell.modelData.html
                                                textFormat: QQ.Text.RichText
                                                wrapMode: QQ.Text.Wrap
                                                horizontalAlignment: root.alignmentOf(cell.modelData.align)
                                                color: root.styleSheet.paragraph.color
                                                linkColor: root.styleSheet.link.color
                                                font.pixelSize: root.styleSheet.paragraph.fontSize
                                                lineHeight: root.styleSheet.lineHeight
                                                onLinkActivated: function(link) { root.tap(link) }
                                            }
                                            Repeater {
                                                model: cell.modelData.images
                                                MarkdownImage {
                                                    required property var modelData
                                                    address: modelData.source
                                                    title: modelData.title
                                                    alt: modelData.alt
                                                    imageBuilder: root.imageBuilder
                                                    maximumWidth: cellColumn.width
                                                    styleSheet: root.styleSheet
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Rectangle { x: parent.width - 1; width: 1; height: parent.height; color: tableView.lineColor }
                    Rectangle { y: parent.height - 1; width: parent.width; height: 1; color: tableView.lineColor }
                }
            }

            Component {
                id: rule
                Rectangle {
                    readonly property real firstBaseline: 0
                    width: block.width
                    height: 1
                    color: root.styleSheet.quoteBackground
                }
            }
        }
    }
}
