import QtQuick
import Quilm

// A card's row in the board's list: the card of its entry, which a long press drags within its
// section when the section is reorderable (`area` set). The list makes it when the row comes
// near the viewport and lets it go when the row leaves; the card reads its entry's map only then.
ReorderableDragHandle {
    id: root
    required property var board
    required property var entry
    // Made with its row: what the viewport holds is made, whatever the board's length.
    readonly property bool made: true

    TicketCard {
        width: root.width
        board: root.board
        card: root.entry ? root.entry.card : ({})
    }
}
