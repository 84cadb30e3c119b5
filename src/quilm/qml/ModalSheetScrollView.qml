import QtQuick
import Quilm

// A vertical scroll view for a sheet's content: it scrolls even when its content fits, stops hard
// at both ends, and lets the sheet take a drag only when it is at its edge (ModalSheetScrollFrame).
// `canScroll` says whether the content reaches past the view. Outside a sheet it is a plain
// scroll view.
ModalSheetScrollFrame {
    id: root
    default property alias contentData: column.data
    property real padding: 0
    readonly property alias contentY: flick.contentY
    readonly property alias view: flick

    // Scrolls the least that shows all of `item` (a descendant of the content, laid out), its top
    // first.
    function reveal(item) {
        column.forceLayout()
        const top = item.mapToItem(column, 0, 0).y + root.padding
        const bottom = top + item.height
        const end = Math.max(0, flick.contentHeight - flick.height)
        if (bottom > flick.contentY + flick.height) flick.contentY = Math.min(end, bottom - flick.height)
        if (top < flick.contentY) flick.contentY = Math.max(0, top)
    }

    implicitHeight: column.implicitHeight + 2 * padding
    flickable: flick
    clip: true

    Flickable {
        id: flick
        objectName: "quilm-modal-sheet-scroll-view"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * root.padding
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: root.padding
            y: root.padding
            width: flick.width - 2 * root.padding
        }
    }
}
