import QtQuick
import QtQuick as QQ
import Quilm

// The icon picker of `picker` (a ProjectIconPickerView): the search field, the set selector and
// the grid of icons drawn in the project's colour with the current one marked. A tile closes the
// sheet with its catalog key; the close control closes it with nothing.
ActionSheet {
    id: root
    objectName: "trevix-code-project-icon-picker"
    required property var picker
    readonly property ModalSheetRoute route: ModalSheetDragScope.route

    title: picker.texts.title
    closeLabel: picker.texts.cancel
    closeKey: "trevix-code-project-icon-picker-cancel"
    onClose: function() { if (root.route) root.route.pop() }

    body: Component {
        Column {
            id: body
            width: root.width
            spacing: 10
            topPadding: 8
            readonly property real availableHeight:
                (root.Window.window ? root.Window.window.height : 800) - root.picker.heightReserve

            TextField {
                objectName: "trevix-code-project-icon-search"
                x: 20
                width: parent.width - 40
                label: root.picker.texts.search
                hint: root.picker.texts.search
                onChangedAction: function(value) { root.picker.search(value) }
            }
            SegmentedControl {
                objectName: "trevix-code-project-icon-set"
                x: 20
                width: parent.width - 40
                value: root.picker.set
                items: root.picker.sets
                onChangedAction: function(value) { root.picker.selectSet(value) }
            }
            QQ.GridView {
                id: grid
                objectName: "trevix-code-project-icon-grid"
                readonly property real side: root.picker.tileSide(width)
                x: root.picker.margin
                width: parent.width - 2 * root.picker.margin
                height: Math.max(160, body.availableHeight - 400)
                clip: true
                cellWidth: side + root.picker.spacing
                cellHeight: side + root.picker.spacing
                boundsBehavior: Flickable.StopAtBounds
                model: root.picker.tiles
                delegate: Pressable {
                    id: tile
                    required property string iconKey
                    required property string viewKey
                    required property int glyph
                    required property string readableName
                    required property bool selected
                    objectName: viewKey
                    width: grid.side
                    height: grid.side
                    animation: PressableAnimation.Fade
                    action: function() { if (root.route) root.route.pop(tile.iconKey) }
                    Accessible.name: readableName
                    Rectangle {
                        anchors.fill: parent
                        radius: root.picker.tileRadius
                        color: tile.selected ? root.picker.color : AppTheme.palette.fill
                        border.width: tile.selected ? 2 : 1
                        border.color: tile.selected ? root.picker.color : AppTheme.palette.outline
                        Icon {
                            anchors.centerIn: parent
                            glyph: tile.glyph
                            size: root.picker.glyphSize
                            color: tile.selected ? root.picker.selectedGlyphColor
                                                 : AppTheme.palette.text
                        }
                    }
                }
            }
        }
    }
}
