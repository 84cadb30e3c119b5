import QtQuick
import QtQuick.Controls.Basic as C
import Quilm

// Edits the text of a text or annotation element: a field of one to six lines, focused at once,
// and "Done", which closes the sheet with the text as typed; the close control leaves it as it was.
ActionSheet {
    id: root
    objectName: "trevix-code-sketch-text-sheet"
    property string initialText
    property var hint
    property var texts
    property var rules
    readonly property ModalSheetRoute route: ModalSheetDragScope.route
    closeLabel: texts.cancel
    closeKey: "trevix-code-sketch-text-cancel"
    onClose: function() { if (root.route) root.route.pop() }

    body: Component {
        Column {
            width: root.width
            topPadding: 8
            spacing: root.rules.textGap
            TextField {
                id: field
                objectName: "trevix-code-sketch-text-editor"
                x: 20
                width: parent.width - 40
                hint: root.hint
                text: root.initialText
                minLines: root.rules.textMinLines
                maxLines: root.rules.textMaxLines
                autofocus: true
            }
            Button {
                objectName: "trevix-code-sketch-text-done"
                x: 20
                width: parent.width - 40
                action: function() { if (root.route) root.route.pop(field.text) }
                ButtonLabel { value: root.texts.done }
            }
        }
    }
}
