import QtQuick
import QtQuick as QQ
import Quilm

// The Work pane's ticket board: one list that always scrolls, holding the notices and, in the
// board's one flat list of rows, the six sections of `board` (a TicketBoardView): each section's
// header, its cards and its paging boundary. The list makes the rows near its viewport only, so
// a board of a thousand tickets costs what the viewport shows. The view model decides everything;
// this lays it out.
QQ.ListView {
    id: root
    objectName: "trevix-code-work-scroll"
    required property var board
    property real topInset: 0
    // Whether the pane that holds the board shows it (the Work tab is the one shown).
    property bool shown: true
    // How far past the viewport rows are made, and a boundary still counts as laid out.
    readonly property real cacheExtent: 250
    readonly property color errorRed: board.texts.errorRed
    // Emitted on every layout pass; the paging boundaries answer it.
    signal layoutPassed()

    model: board.hasProject ? board.rows : null
    // No current row: a list view keeps its current row made wherever it scrolls, and the board
    // has no keyboard selection of its own.
    currentIndex: -1
    keyNavigationEnabled: false
    // A held card keeps its row made however far the drag scrolls the list.
    cacheBuffer: cacheExtent + Math.abs(queuedArea.heldOffset) + Math.abs(plannedArea.heldOffset)
    topMargin: 16 + topInset
    // Content shorter than the list still scrolls a little. Delayed to the end of the turn: the
    // list's layout may change its content height as the margin changes.
    Binding on bottomMargin {
        value: Math.max(10, root.height + 1 - root.contentHeight - root.topMargin)
        delayed: true
    }
    boundsBehavior: Flickable.DragOverBounds
    clip: true
    onContentYChanged: layoutPassed()
    onHeightChanged: layoutPassed()
    onContentHeightChanged: layoutPassed()
    Connections {
        target: root.board
        function onChanged() { Qt.callLater(root.layoutPassed) }
    }
    // The recovery binding: the board is active while it shows and the application is active.
    Binding { target: root.board; property: "paneShown"; value: root.visible && root.shown }
    Binding {
        target: root.board
        property: "applicationActive"
        value: Qt.application.state === Qt.ApplicationActive
    }

    // The drag of the queue and of the planned tickets: each over its section's reorderable
    // cards, of which the list holds the ones near the viewport.
    TicketReorderArea {
        id: queuedArea
        board: root.board
        list: root
        group: "queued"
    }
    TicketReorderArea {
        id: plannedArea
        board: root.board
        list: root
        group: "planned"
    }
    function areaOf(section) {
        return section === "queued" ? queuedArea : section === "planned" ? plannedArea : null
    }

    header: Column {
        x: 16
        width: root.width - 32

        Column {
            objectName: "trevix-code-work-stage-work"
            visible: !root.board.hasProject
            width: parent.width
            spacing: 8
            Text {
                objectName: "trevix-code-work-stage-work-title"
                width: parent.width
                style: Quilm.titleStyle(AppTheme.palette)
                value: root.board.texts.work
            }
            Text {
                width: parent.width
                style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                value: root.board.texts.createOrSelectProject
            }
        }

        // The notice: a failed edit with its retry, else a failed action.
        Column {
            visible: root.board.hasProject && root.board.notice.kind !== undefined
            width: parent.width
            spacing: 4
            Text {
                objectName: root.board.notice.kind === "editFailure"
                            ? "trevix-code-ticket-edit-failure" : "trevix-code-ticket-action-error"
                width: parent.width
                style: Quilm.bodyStyle(AppTheme.palette, root.errorRed)
                value: root.board.notice.text ?? ""
            }
            QQ.Text {
                objectName: "trevix-code-ticket-edit-retry"
                visible: root.board.notice.kind === "editFailure"
                text: root.board.notice.retry ?? ""
                color: AppTheme.palette.accent
                font.weight: Font.DemiBold
                Pressable {
                    anchors.fill: parent
                    action: () => root.board.retryEdits()
                }
            }
        }

        Row {
            objectName: "trevix-code-work-sync-notice"
            visible: root.board.hasProject && root.board.syncNotice.text !== undefined
            spacing: 8
            ThinkingIndicator {
                objectName: "trevix-code-work-sync-progress"
                visible: root.board.syncNotice.progress === true
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                value: root.board.syncNotice.text ?? ""
            }
        }

        Rectangle {
            objectName: "trevix-code-work-empty-state"
            visible: root.board.hasProject && root.board.emptyState
            width: parent.width
            height: visible ? emptyColumn.implicitHeight + 32 : 0
            radius: 12
            color: "transparent"
            border.color: AppTheme.palette.outline
            Column {
                id: emptyColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 6
                Icon { glyph: 0xf05b; size: 22; color: AppTheme.palette.secondaryText }
                Text {
                    width: parent.width
                    style: Quilm.titleStyle(AppTheme.palette)
                    value: root.board.texts.emptyTitle
                }
                Text {
                    width: parent.width
                    style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                    value: root.board.texts.emptyDescription
                }
            }
        }

        Item {
            width: 1
            height: root.board.gapAfterNotice ? 18 : 0
        }
    }

    // One row: a section's header, a card, or a paging boundary. A card of a reorderable section
    // is one of its drag area's items: it makes room while another is held.
    delegate: Loader {
        id: row
        required property var entry
        required property int index
        required property string type
        readonly property var area: type === "card" ? root.areaOf(entry.section) : null
        readonly property string reorderGroup: area ? entry.section : ""
        readonly property int reorderIndex: root.board ? (root.board.rows.structureRevision,
                                                          index - root.board.firstRowOf(entry.section))
                                                       : -1
        readonly property bool lifted: area !== null && area.dragging
                                       && area.dragIndex === reorderIndex
        readonly property real shift: area ? (area.revision, area.offsetOf(reorderIndex)) : 0
        x: 16
        z: lifted ? 1 : 0
        width: root.width - 32
        sourceComponent: type === "header" ? headerRow : type === "boundary" ? boundaryRow : cardRow
        transform: Translate {
            y: row.shift
            // Cards making room glide; the held one follows the pointer at once.
            Behavior on y {
                enabled: !row.lifted && !Quilm.animationsDisabled
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }
        }

        Component {
            id: headerRow
            TicketSectionHeader {
                board: root.board
                section: row.entry.card
            }
        }
        Component {
            id: boundaryRow
            TicketPageBoundary {
                board: root.board
                flickable: root
                objectName: row.entry.key
                section: row.entry.section
                feedback: row.entry.card.feedback === true
            }
        }
        Component {
            id: cardRow
            TicketCardSlot {
                board: root.board
                entry: row.entry
                area: row.area
                index: row.reorderIndex
            }
        }
    }
}
