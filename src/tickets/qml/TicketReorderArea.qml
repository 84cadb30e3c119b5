import QtQuick
import Quilm

// The drag of one reorderable section of the board (`group`: "queued" or "planned") over its
// cards in the board's list, of which only those near the viewport are made. A drop calls the
// view model's reorder; a new key of the section's list ends a drag in progress.
ReorderableListArea {
    id: root
    required property var board
    required property Item list
    width: 0
    height: 0
    container: list.contentItem
    count: board.rows.structureRevision, board.reorderCountOf(group)
    // How far the held card is shown from its place.
    readonly property real heldOffset: revision, dragging ? offsetOf(dragIndex) : 0
    onReorder: (oldIndex, newIndex) => board.reorder(group, oldIndex, newIndex)
    Component.onCompleted: objectName = board.reorderKeyOf(group)
    Connections {
        target: root.board
        function onChanged() { root.objectName = root.board.reorderKeyOf(root.group) }
    }
    onObjectNameChanged: cancelDrag()
}
