import QtQuick
import QtQuick as QQ
import Quilm

// The gallery: the new-sketch card and a card per sketch of the active view, or the archived
// sketches, or the empty archive's way back. Tiles are at most the rules' width, as many a row
// as fit.
Item {
    id: root
    objectName: "trevix-code-sketches-workspace"
    property var scope
    readonly property var rules: scope.rules
    readonly property int columns: Math.max(1, Math.ceil((width - 2 * rules.gridPadding + rules.tileSpacing)
                                                        / (rules.tileMaxWidth + rules.tileSpacing)))
    readonly property real tileWidth: (width - 2 * rules.gridPadding - (columns - 1) * rules.tileSpacing) / columns

    SketchesEmptyArchive {
        anchors.centerIn: parent
        visible: root.scope.emptyArchive
        scope: root.scope
    }

    GridView {
        id: grid
        objectName: root.scope.showArchived ? "trevix-code-archived-sketches-grid"
                                            : "trevix-code-sketches-grid"
        visible: !root.scope.emptyArchive
        anchors.fill: parent
        anchors.leftMargin: root.rules.gridPadding
        // Each cell carries the spacing after its tile, the last one's included.
        anchors.rightMargin: root.rules.gridPadding - root.rules.tileSpacing
        topMargin: root.rules.gridPadding
        bottomMargin: root.rules.gridPadding
        clip: true
        cellWidth: root.tileWidth + root.rules.tileSpacing
        cellHeight: root.rules.tileHeight + root.rules.tileSpacing
        model: root.scope.gallery
        boundsBehavior: Flickable.StopAtBounds
        delegate: Item {
            id: cell
            required property string key
            required property bool isNew
            required property string name
            required property var sketch
            required property bool opens
            required property bool reservation
            required property bool busy
            required property var actions
            required property string reservationLabel
            required property string reservationHint
            required property bool pulsing
            width: root.tileWidth
            height: root.rules.tileHeight

            Loader {
                anchors.fill: parent
                sourceComponent: cell.isNew ? newCard : sketchCard
            }
            Component {
                id: newCard
                NewSketchCard { scope: root.scope }
            }
            Component {
                id: sketchCard
                SketchCard { scope: root.scope; tile: cell }
            }
        }
    }
}
