import QtQuick
import QtQuick as QQ
import Quilm

// Chooses an icon for an icon element: the search field (focused at once), the set, and the grid
// of the listed icons; a tile closes the sheet with its catalogue key, the close control with none.
ActionSheet {
    id: root
    objectName: "trevix-code-sketch-icon-sheet"
    property var chooser
    property var texts
    property var rules
    readonly property ModalSheetRoute route: ModalSheetDragScope.route
    title: texts.chooseIcon
    closeLabel: texts.cancel
    closeKey: "trevix-code-sketch-icon-cancel"
    onClose: function() { if (root.route) root.route.pop() }

    body: Component {
        Column {
            id: body
            width: root.width
            spacing: 10
            topPadding: 8
            readonly property real availableHeight:
                (root.Window.window ? root.Window.window.height : 800) - root.rules.iconHeightReserve

            TextField {
                objectName: "trevix-code-sketch-icon-search"
                x: 20
                width: parent.width - 40
                hint: root.texts.searchIcons
                autofocus: true
                onChangedAction: function(value) { root.chooser.search(value) }
            }
            SegmentedControl {
                objectName: "trevix-code-sketch-icon-set"
                x: 20
                width: parent.width - 40
                value: root.chooser.set
                items: root.chooser.sets
                onChangedAction: function(value) { root.chooser.selectSet(value) }
            }
            QQ.GridView {
                id: grid
                objectName: "trevix-code-sketch-icon-grid"
                readonly property real side: root.chooser.tileSide(width)
                x: 12
                width: parent.width - 24
                height: Math.max(160, body.availableHeight - 300)
                clip: true
                cellWidth: side
                cellHeight: side
                boundsBehavior: Flickable.StopAtBounds
                model: root.chooser
                delegate: Pressable {
                    id: tile
                    required property string iconKey
                    required property string viewKey
                    required property int glyph
                    required property string readableName
                    objectName: viewKey
                    width: grid.side
                    height: grid.side
                    animation: PressableAnimation.Fade
                    action: function() { if (root.route) root.route.pop(tile.iconKey) }
                    Accessible.name: readableName
                    Icon {
                        anchors.centerIn: parent
                        glyph: tile.glyph
                        size: 28
                        color: AppTheme.palette.text
                    }
                }
            }
        }
    }
}
