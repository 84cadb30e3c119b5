import QtQuick
import QtQuick as QQ
import Quilm

// The standard content of a sheet: an optional heading, an optional body (usually a
// ModalSheetScrollView), the option rows, an optional footer and a full-width close button.
// A body that scrolls carries the rows and the close button at its end, under a fade; one that
// fits leaves them pinned to the bottom of the screen while the sheet is pulled up. Either way
// the sheet stretches rather than showing a gap when pulled up.
// `options`: [{ label, onPressed, destructive, key, icon }]; `icon` is a glyph of the icon font.
// The options and the close button do not close the sheet: their callbacks do.
Item {
    id: root

    property var title
    property var description
    property Component body: null
    property Component footer: null
    property var options: []
    property bool leadingIcons: false
    property var closeLabel
    property var onClose: null
    property string closeKey: "quilm-action-sheet-cancel"

    readonly property var palette: AppTheme.palette
    readonly property bool hasTitle: title !== undefined && title !== null
    readonly property real displacement: ModalSheetDragScope.displacement
    readonly property Item bodyItem: bodyLoader.item
    // Applied a frame after the body reports, so one frame's reports cause one change.
    property bool scrollable: false
    property var pendingScrollability: undefined
    property bool applicationScheduled: false
    readonly property real extra: ActionSheetRules.stretchExtra(scrollable, displacement)

    implicitHeight: heading.height + (body ? bodyLoader.implicitHeight : 0) + footerArea.implicitHeight

    function reportScrollability(canScroll) {
        if (scrollable && displacement < 0 && !canScroll) return
        pendingScrollability = canScroll
        if (applicationScheduled) return
        applicationScheduled = true
        Qt.callLater(applyPendingScrollability)
    }
    function applyPendingScrollability() {
        applicationScheduled = false
        const next = ActionSheetRules.scrollabilityToApply(scrollable, pendingScrollability, displacement < 0)
        if (next !== undefined) scrollable = next
    }

    Connections {
        target: root.bodyItem
        ignoreUnknownSignals: true
        function onCanScrollChanged() { root.reportScrollability(root.bodyItem.canScroll) }
    }

    Column {
        id: column
        width: root.width
        // The stretch: the column reaches `extra` below the sheet's box, and the body gains it.
        height: root.height + root.extra

        Item {
            id: heading
            objectName: "quilm-action-sheet-heading"
            width: parent.width
            height: root.hasTitle ? headingColumn.implicitHeight + 18 + 10 : 0
            visible: root.hasTitle
            Column {
                id: headingColumn
                x: 25
                y: 18
                width: parent.width - 25 - 20
                spacing: 8
                Text {
                    width: parent.width
                    value: root.title
                    style: Quilm.textStyle(19, 600, root.palette.text)
                    maxLines: 3
                    elide: QQ.Text.ElideRight
                }
                Text {
                    width: parent.width
                    visible: root.description !== undefined && root.description !== null
                    value: root.description
                    style: Quilm.textStyle(14, 500, root.palette.secondaryText)
                    maxLines: 10
                    elide: QQ.Text.ElideRight
                }
            }
        }

        Loader {
            id: bodyLoader
            objectName: "quilm-action-sheet-body"
            active: root.body !== null
            visible: active
            sourceComponent: root.body
            width: parent.width
            // Shrinks to what the sheet leaves it; gains the stretch.
            height: active ? Math.max(0, column.height - heading.height - footerArea.height) : 0
            onLoaded: if (item.canScroll !== undefined) root.reportScrollability(item.canScroll)

            // The fade over a scrolling body's cut-off edge, reaching 1 below it.
            Rectangle {
                objectName: "quilm-action-sheet-dropoff"
                visible: root.scrollable
                width: parent.width
                height: ActionSheetRules.dropoffHeight
                y: parent.height + 1 - height
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.alpha(root.palette.surface, 0) }
                    GradientStop { position: ActionSheetRules.dropoffOpaqueStop; color: root.palette.surface }
                }
            }
        }

        // Pinned only while the body fits. The rows and the close button keep this one footer
        // either way: a press or a drag on them outlives the sheet deciding that it scrolls.
        ModalSheetPinnedFooter {
            id: footerArea
            width: parent.width
            height: implicitHeight
            pinned: !root.scrollable
        }
    }

    // The rows, footer and close button.
    Column {
        id: footerContent
        objectName: "quilm-action-sheet-footer"
        parent: footerArea.contentHolder
        width: parent ? parent.width : 0
        bottomPadding: Quilm.media.safeAreaBottom

        Repeater {
            model: root.options
            delegate: Pressable {
                id: row
                required property var modelData
                readonly property color tint: modelData.destructive ? ActionSheetRules.destructiveColor(root.palette.dark) : root.palette.text
                objectName: modelData.key !== undefined ? modelData.key : ""
                width: footerContent.width
                height: ActionSheetRules.rowHeight
                animation: PressableAnimation.Fade
                action: function () { if (row.modelData.onPressed) row.modelData.onPressed() }

                Row {
                    x: ActionSheetRules.rowStart(root.leadingIcons)
                    width: parent.width - x - ActionSheetRules.rowEnd
                    height: ActionSheetRules.rowHeight
                    Item {
                        objectName: "quilm-action-sheet-icon-slot"
                        visible: root.leadingIcons
                        width: ActionSheetRules.iconSlot
                        height: ActionSheetRules.rowHeight
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: row.modelData.icon !== undefined && row.modelData.icon > 0
                            glyph: row.modelData.icon !== undefined ? row.modelData.icon : 0
                            color: row.tint
                        }
                    }
                    Text {
                        objectName: "quilm-action-sheet-label"
                        width: parent.width - (root.leadingIcons ? ActionSheetRules.iconSlot : 0)
                        anchors.verticalCenter: parent.verticalCenter
                        value: row.modelData.label
                        style: Quilm.textStyle(17, 600, row.tint)
                        maxLines: 1
                        elide: QQ.Text.ElideRight
                    }
                }
            }
        }

        Loader {
            active: root.footer !== null
            visible: active
            sourceComponent: root.footer
            width: parent.width
        }

        Item {
            width: parent.width
            height: 48 + 14 * 2
            Pressable {
                objectName: root.closeKey
                x: 18
                y: 14
                width: parent.width - 36
                height: 48
                animation: PressableAnimation.Fade
                action: function () { if (root.onClose) root.onClose() }
                Rectangle {
                    width: parent.width
                    height: 48
                    radius: 12
                    color: root.palette.fill
                    Text {
                        anchors.centerIn: parent
                        value: root.closeLabel
                        style: Quilm.textStyle(0, 700, root.palette.text)
                        maxLines: 1
                    }
                }
            }
        }
    }
}
