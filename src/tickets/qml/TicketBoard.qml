import QtQuick
import QtQuick as QQ
import Quilm

// The Work pane's ticket board: one column that always scrolls, holding the notices and the six
// sections of `board` (a TicketBoardView), or the placeholder without a project. The view model
// decides everything; this lays it out.
Flickable {
    id: root
    objectName: "trevix-code-work-scroll"
    required property var board
    property real topInset: 0
    // Whether the pane that holds the board shows it (the Work tab is the one shown).
    property bool shown: true
    // How far past the viewport a boundary still counts as laid out.
    readonly property real cacheExtent: 250
    readonly property color errorRed: board.texts.errorRed
    // Emitted on every layout pass; the paging boundaries answer it.
    signal layoutPassed()

    contentWidth: width
    contentHeight: Math.max(column.implicitHeight + 16 + topInset + 10, height + 1)
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.DragOverBounds
    clip: true
    onContentYChanged: layoutPassed()
    onHeightChanged: layoutPassed()
    onContentHeightChanged: layoutPassed()
    // On every pass the sections make the cards that came within the cache extent.
    onLayoutPassed: {
        const top = contentY - cacheExtent
        const bottom = contentY + height + cacheExtent
        for (let i = 0; i < sectionPlaces.count; ++i) {
            const place = sectionPlaces.itemAt(i)
            if (place && place.item && place.item.reveal) place.item.reveal(top, bottom)
        }
    }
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

    Column {
        id: column
        x: 16
        y: 16 + root.topInset
        width: root.width - 32
        // A place can come into view without a scroll when what stands above it changes height.
        onImplicitHeightChanged: root.layoutPassed()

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

        // The six places stay for the board's life; each updates its own rows in place.
        Repeater {
            id: sectionPlaces
            model: root.board.hasProject ? root.board.sections : []
            delegate: Loader {
                id: slot
                required property var modelData
                width: column.width
                sourceComponent: modelData.presented ? presentedSection : unpresented
                Component {
                    id: presentedSection
                    TicketSection {
                        board: root.board
                        flickable: root
                        place: slot.modelData
                    }
                }
                Component {
                    id: unpresented
                    TicketPageBoundary {
                        board: root.board
                        flickable: root
                        objectName: slot.modelData.boundaryKey
                        section: slot.modelData.name
                        feedback: false
                    }
                }
            }
        }
    }
}
