import QtQuick
import QtQuick.Layouts
import Quilm

// One presented section: its header with the trailing bulk control, the error line of that
// control, its rows (reorderable for the queue and the planned tickets) and its paging boundary.
// `place` is the section's TicketBoardSectionView; its row models change in place, so a card's
// change re-binds that card alone.
Column {
    id: root
    required property var board
    required property var place
    readonly property var section: place.header
    required property Flickable flickable
    objectName: section.key
    spacing: 0
    // A section made after the board's last pass makes its cards on the next one, and rows
    // inserted, removed or moved may bring places into view.
    Component.onCompleted: Qt.callLater(root.flickable.layoutPassed)
    Connections {
        target: root.place.rows
        function onStructureChanged() { Qt.callLater(root.flickable.layoutPassed) }
    }
    Connections {
        target: root.place.fixedRows
        function onStructureChanged() { Qt.callLater(root.flickable.layoutPassed) }
    }

    Item { width: 1; height: root.section.gapBefore ? 18 : 0 }

    // The card of each of the section's places, made when the place first comes near the view.
    Component {
        id: cardMaker
        TicketCard { }
    }

    RowLayout {
        width: parent.width
        height: Math.max(40, title.implicitHeight)
        Text {
            id: title
            objectName: "trevix-code-work-stage-" + root.section.name + "-title"
            Layout.fillWidth: true
            style: Quilm.titleStyle(AppTheme.palette)
            value: root.section.title
        }
        Loader {
            active: root.section.bulk !== undefined
            visible: active
            sourceComponent: root.section.bulk && root.section.bulk.open ? confirmation : bulkButton
        }
    }

    Component {
        id: bulkButton
        CircleIconButton {
            objectName: root.section.bulk.key
            glyph: root.section.bulk.kind === "queueAll" ? 0xe03b : 0xe16c
            iconSize: 18
            enabled: root.section.bulk.enabled
            tooltip: root.section.bulk.kind === "queueAll" ? root.board.texts.queueAllPlanned
                                                           : root.board.texts.deleteSelected
            action: () => root.board.requestBulk(root.section.name)
        }
    }
    Component {
        id: confirmation
        Rectangle {
            objectName: root.section.bulk.confirmationKey
            width: 80
            height: 40
            radius: 20
            color: AppTheme.palette.fill
            border.color: AppTheme.palette.outline
            Row {
                TicketDeleteSegment {
                    objectName: root.section.bulk.confirmationKey + "-confirm"
                    label: root.section.bulk.kind === "queueAll" ? root.board.texts.queueAllPlanned
                                                                 : root.board.texts.deleteSelected
                    glyph: root.section.bulk.kind === "queueAll" ? 0xe03b : 0xe872
                    disc: root.section.bulk.kind === "queueAll" ? AppTheme.palette.strongOutline
                                                                : root.board.texts.errorRed
                    iconColor: root.section.bulk.kind === "queueAll" ? AppTheme.palette.icon : "white"
                    enabled: root.section.bulk.enabled
                    onPressed: root.board.confirmBulk(root.section.name)
                }
                TicketDeleteSegment {
                    objectName: root.section.bulk.confirmationKey + "-cancel"
                    label: root.board.texts.cancel
                    glyph: 0xe5cd
                    enabled: root.section.bulk.enabled
                    onPressed: root.board.cancelBulk(root.section.name)
                }
            }
        }
    }

    Text {
        objectName: root.section.errorKey ?? ""
        visible: root.section.errorLine !== undefined
        width: parent.width
        style: Quilm.bodyStyle(AppTheme.palette, root.board.texts.errorRed)
        value: root.section.errorLine ?? ""
    }

    Item { width: 1; height: 8 }

    // Makes the cards of the places that stand between `top` and `bottom` (in the board's
    // content): a search for the first, then the places down from it, so that a pass costs what
    // the viewport holds rather than what the section does.
    function reveal(top, bottom) {
        if (reorderable.item) {
            revealAmong(root.place.rows.count, (i) => {
                const built = reorderable.item.itemAt(i)
                return built ? built.slot : null
            }, top, bottom)
        }
        revealAmong(rowRepeater.count, (i) => rowRepeater.itemAt(i), top, bottom)
        revealAmong(fixedRepeater.count, (i) => fixedRepeater.itemAt(i), top, bottom)
    }
    function revealAmong(count, slotAt, top, bottom) {
        const content = root.flickable.contentItem
        let low = 0
        let high = count
        while (low < high) {
            const middle = (low + high) >> 1
            const slot = slotAt(middle)
            if (slot && slot.placed() && slot.mapToItem(content, 0, 0).y + slot.height < top)
                low = middle + 1
            else
                high = middle
        }
        for (let i = low; i < count; ++i) {
            const slot = slotAt(i)
            // The rest wait for their column to place them, which passes again.
            if (!slot || !slot.placed() || slot.mapToItem(content, 0, 0).y > bottom) break
            slot.make()
        }
    }

    Loader {
        id: reorderable
        width: parent.width
        active: root.section.reorderable
        visible: active
        sourceComponent: SliverReorderableListView {
            id: sliver
            objectName: root.section.reorderKey
            width: root.width
            model: root.place.rows
            onReorder: (oldIndex, newIndex) => root.board.reorder(root.section.name, oldIndex,
                                                                  newIndex)
            itemBuilder: Component {
                ReorderableDragHandle {
                    id: handle
                    // Reached by index: a move or an insertion re-binds it, a card's change
                    // reaches it through its entry.
                    readonly property var entry: root.place.rows.structureRevision,
                                                 root.place.rows.entryAt(handle.index)
                    readonly property Item slot: cardSlot
                    TicketCardSlot {
                        id: cardSlot
                        width: root.width
                        board: root.board
                        flickable: root.flickable
                        cardComponent: cardMaker
                        rows: sliver
                        first: handle.index === 0
                        entry: handle.entry
                    }
                }
            }
        }
    }
    Repeater {
        id: rowRepeater
        model: root.section.reorderable ? null : root.place.rows
        delegate: TicketCardSlot {
            width: root.width
            board: root.board
            flickable: root.flickable
            cardComponent: cardMaker
        }
    }
    Repeater {
        id: fixedRepeater
        model: root.place.fixedRows
        delegate: TicketCardSlot {
            width: root.width
            board: root.board
            flickable: root.flickable
            cardComponent: cardMaker
        }
    }
    Loader {
        active: root.section.boundaryKey !== ""
        width: parent.width
        sourceComponent: TicketPageBoundary {
            board: root.board
            flickable: root.flickable
            objectName: root.section.boundaryKey
            section: root.section.name
            feedback: true
        }
    }
}
