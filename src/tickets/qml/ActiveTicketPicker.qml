import QtQuick
import QtQuick as QQ
import Quilm

// The active-ticket picker: one row per candidate, as high as the picker allows before it
// scrolls; a row closes the sheet with its candidate, the cancel button without one.
ActionSheet {
    id: root
    objectName: "trevix-code-active-ticket-picker"
    required property var picker
    title: picker.title
    closeLabel: picker.cancelLabel
    closeKey: "trevix-code-active-ticket-picker-cancel"
    Accessible.name: picker.title
    onClose: function() {
        root.picker.dismiss()
        ModalSheetDragScope.route.pop()
    }
    Component.onDestruction: if (root.picker) root.picker.dismiss()

    body: Component {
        ModalSheetScrollView {
            height: Math.min(rows.implicitHeight, root.picker.maximumListHeight)
            Column {
                id: rows
                x: 20
                width: root.width - 40
                spacing: 8
                Repeater {
                    model: root.picker.labels
                    delegate: Rectangle {
                        required property int index
                        required property string modelData
                        objectName: "trevix-code-active-ticket-" + index
                        width: rows.width
                        height: label.implicitHeight + 24
                        radius: 12
                        color: AppTheme.palette.fill
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData
                        Text {
                            id: label
                            x: 14
                            y: 12
                            width: parent.width - 28
                            maxLines: 2
                            elide: QQ.Text.ElideRight
                            style: Quilm.bodyStyle(AppTheme.palette)
                            value: modelData
                        }
                        Pressable {
                            anchors.fill: parent
                            action: () => {
                                root.picker.choose(index)
                                ModalSheetDragScope.route.pop()
                            }
                        }
                    }
                }
            }
        }
    }
}
