import QtQuick
import Quilm

// An action sheet with one option: `confirmLabel` (destructive unless told otherwise, with
// `confirmIcon` as its leading icon when given) and `cancelLabel` on the close button. Without
// callbacks, confirm pops the sheet with true and cancel with false.
Item {
    id: root

    property var title
    property var body
    property var confirmLabel
    property var cancelLabel
    property bool destructive: true
    property int confirmIcon: 0
    property string confirmKey
    property string cancelKey
    property var onConfirm: null
    property var onCancel: null
    readonly property ModalSheetRoute route: ModalSheetDragScope.route

    implicitHeight: sheet.implicitHeight

    ActionSheet {
        id: sheet
        anchors.fill: parent
        title: root.title
        description: root.body
        closeLabel: root.cancelLabel
        closeKey: root.cancelKey !== "" ? root.cancelKey : "quilm-action-sheet-cancel"
        leadingIcons: root.confirmIcon > 0
        onClose: function () {
            if (root.onCancel) root.onCancel()
            else if (root.route) root.route.pop(false)
        }
        options: [{
            label: root.confirmLabel,
            destructive: root.destructive,
            key: root.confirmKey !== "" ? root.confirmKey : undefined,
            icon: root.confirmIcon > 0 ? root.confirmIcon : undefined,
            onPressed: function () {
                if (root.onConfirm) root.onConfirm()
                else if (root.route) root.route.pop(true)
            }
        }]
    }
}
