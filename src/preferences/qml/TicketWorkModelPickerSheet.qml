import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The model picker of a ticket work card: a row per model of the backend's catalog, the chosen
// one checked; a tap closes the sheet with that model's id, Close with none. `picker` is
// TicketWorkProfileSheetView::modelPicker.
ActionSheet {
    id: root
    objectName: "trevix-code-ticket-work-model-picker"
    required property var picker
    title: AgentPreferencesRules.ticketWorkProfileTexts.model
    closeLabel: AgentPreferencesRules.ticketWorkProfileTexts.close
    closeKey: "trevix-code-ticket-work-model-picker-close"
    onClose: function() { ModalSheetDragScope.route.pop() }

    body: Component {
        ModalSheetScrollView {
            Column {
                x: 20
                width: root.width - 40
                topPadding: 8
                bottomPadding: 12
                spacing: 6
                Text {
                    visible: root.picker.options.length === 0
                    width: parent.width
                    wrapMode: QQ.Text.WordWrap
                    style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                    value: root.picker.emptyText
                }
                Repeater {
                    model: root.picker.options
                    Pressable {
                        required property var modelData
                        objectName: "trevix-code-ticket-work-model-picker-" + modelData.id
                        width: parent.width
                        height: 48
                        animation: PressableAnimation.Fade
                        action: function() { ModalSheetDragScope.route.pop(modelData.id) }
                        Rectangle {
                            anchors.fill: parent
                            radius: 12
                            color: AppTheme.palette.fill
                            Text {
                                x: 14
                                width: parent.width - 56
                                anchors.verticalCenter: parent.verticalCenter
                                elide: QQ.Text.ElideRight
                                wrapMode: QQ.Text.NoWrap
                                style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.text)
                                value: modelData.label
                            }
                            Icon {
                                visible: modelData.id === root.picker.selectedId
                                anchors.right: parent.right
                                anchors.rightMargin: 14
                                anchors.verticalCenter: parent.verticalCenter
                                glyph: 0xe5ca  // check
                                size: 20
                                color: AppTheme.palette.accent
                            }
                        }
                    }
                }
            }
        }
    }
}
