import QtQuick
import Quilm

// The brush's thickness: fine, medium or bold, each choice applied at once; the sheet stays until
// it is closed.
ActionSheet {
    id: root
    objectName: "trevix-code-design-brush-sheet"
    property string strength
    property var editor
    property var texts
    readonly property ModalSheetRoute route: ModalSheetDragScope.route
    title: texts.brushThickness
    closeLabel: texts.cancel
    closeKey: "trevix-code-design-brush-cancel"
    onClose: function() { if (root.route) root.route.pop() }

    body: Component {
        Item {
            width: root.width
            height: 72
            SegmentedControl {
                objectName: "trevix-code-design-brush-thickness"
                x: 20
                y: 12
                width: parent.width - 40
                value: root.strength
                items: [
                    { value: "fine", label: root.texts.fine },
                    { value: "regular", label: root.texts.medium },
                    { value: "bold", label: root.texts.bold }
                ]
                onChangedAction: function(value) {
                    root.strength = value
                    root.editor.chooseBrushStrength(value)
                }
            }
        }
    }
}
