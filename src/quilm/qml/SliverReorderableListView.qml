import QtQuick
import Quilm

// A list whose items the user drags into a new order, placed inside an enclosing scroll view (it
// takes the height of its items and scrolls with the view): `itemCount` items from `itemBuilder`
// (a component with an `index` property, which is kept set), or one item per row of `model` when
// one is given, so that rows inserted, removed or moved there leave the other items standing; an item whose ReorderableDragHandle
// is long-pressed follows the pointer, the others make room, the scroll view scrolls while the
// item is held past its edge, and a drop where the item moved emits `reorder(oldIndex,
// newIndex)` with its place in the order after the move.
ReorderableListArea {
    id: root

    property int itemCount: 0
    // An item model whose rows stand for the items; null: `itemCount` items.
    property var model: null
    property Component itemBuilder

    implicitHeight: column.implicitHeight
    container: column

    // The item built for item `index`, or null.
    function itemAt(index) {
        const entry = repeater.itemAt(index)
        return entry ? entry.built : null
    }

    Column {
        id: column
        width: parent.width

        Repeater {
            id: repeater
            model: root.model !== null ? root.model : root.itemCount

            delegate: Item {
                id: entry
                required property int index
                readonly property int reorderIndex: index
                readonly property bool lifted: root.dragging && root.dragIndex === index
                readonly property double shift: root.revision, root.offsetOf(index)

                readonly property Item built: loader.item

                width: column.width
                height: loader.item ? loader.item.height : 0
                z: lifted ? 1 : 0
                transform: Translate {
                    y: entry.shift
                    // Items making room glide; the lifted one follows the pointer at once.
                    Behavior on y {
                        enabled: !entry.lifted && !Quilm.animationsDisabled
                        NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
                    }
                }

                Loader {
                    id: loader
                    width: parent.width
                    sourceComponent: root.itemBuilder
                    onLoaded: if ("index" in item) item.index = Qt.binding(() => entry.index)
                }
            }
        }
    }
}
