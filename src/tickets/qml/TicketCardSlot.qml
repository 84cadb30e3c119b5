import QtQuick

// The place of one card in a section: the card is made when the place first comes within the
// board's cache extent and kept from then on, so a board of a thousand tickets builds the cards
// near the viewport rather than every card. Until then the place stands at an estimated height.
Item {
    id: root
    required property var board
    required property var card
    required property Flickable flickable
    // A card with its header, title and one row of controls.
    readonly property real estimatedHeight: 120
    property bool made: false
    // The item whose rows this place is one of, and whether it is the first of them: a place
    // its column has not placed yet still stands at that item's top.
    property Item rows: parent
    property bool first: false

    implicitHeight: loader.item ? loader.item.height : estimatedHeight
    height: implicitHeight

    function placeTop() {
        return root.mapToItem(flickable.contentItem, 0, 0).y
    }
    function check() {
        if (made) return
        if (!flickable) {
            made = true
            return
        }
        if (!first && root.mapToItem(rows, 0, 0).y <= 0) return
        const y = placeTop()
        if (y + height < flickable.contentY - flickable.cacheExtent
                || y > flickable.contentY + flickable.height + flickable.cacheExtent)
            return
        const before = height
        made = true
        // A card made above the viewport moves what lies below it: the view keeps its content
        // still.
        if (y + before <= flickable.contentY) flickable.contentY += height - before
    }

    onYChanged: check()
    Component.onCompleted: {
        // Placed by a column above its parent (a reorderable list's), it hears of its place there.
        for (let item = root.parent; item && item !== rows; item = item.parent)
            item.yChanged.connect(root.check)
        // After the columns have placed it: made at once, every place would stand at the top.
        Qt.callLater(check)
    }
    Connections {
        target: root.flickable
        enabled: !root.made
        function onContentYChanged() { root.check() }
        function onHeightChanged() { root.check() }
        function onContentHeightChanged() { root.check() }
        function onLayoutPassed() { root.check() }
    }

    Loader {
        id: loader
        width: root.width
        active: root.made
        sourceComponent: TicketCard {
            width: root.width
            board: root.board
            card: root.card
        }
    }
}
