import QtQuick

// The place of one card in a section: the card is made when the place first comes within the
// board's cache extent (its section finds such places on each layout pass of the board) and kept
// from then on, so a board of a thousand tickets builds the cards near the viewport rather than
// every card. Until then the place stands at an estimated height and listens to nothing, and
// holds nothing but itself: the card is made from its section's one component, not through a
// loader of its own, so a place costs a single item.
Item {
    id: root
    required property var board
    // The card's entry (its map is read, and so made, only once the card is made here).
    required property var entry
    required property Flickable flickable
    // Makes the card (a TicketCard), shared by the section's places.
    required property Component cardComponent
    // A card with its header, title and one row of controls.
    readonly property real estimatedHeight: 120
    property bool made: false
    // The item whose rows this place is one of, and whether it is the first of them: a place
    // its column has not placed yet still stands at that item's top.
    property Item rows: parent
    property bool first: false
    // The card once made.
    property Item cardItem: null

    implicitHeight: cardItem ? cardItem.height : estimatedHeight
    height: implicitHeight

    function placeTop() {
        return root.mapToItem(flickable.contentItem, 0, 0).y
    }
    // Whether its column has placed it: one not placed yet still stands at that item's top.
    function placed() {
        return first || root.mapToItem(rows, 0, 0).y > 0
    }
    // Makes the card; its section calls this when the place comes within the cache extent.
    function make() {
        if (made) return
        if (!flickable) {
            made = true
            return
        }
        const y = placeTop()
        const before = height
        made = true
        // A card made above the viewport moves what lies below it: the view keeps its content
        // still.
        if (y + before <= flickable.contentY) flickable.contentY += height - before
    }

    Component.onCompleted: if (!flickable) made = true
    onMadeChanged: {
        if (!made || cardItem) return
        const built = cardComponent.createObject(root, {
            board: root.board,
            card: root.entry ? root.entry.card : ({})
        })
        built.width = Qt.binding(() => root.width)
        built.card = Qt.binding(() => root.entry ? root.entry.card : ({}))
        cardItem = built
    }
}
