import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The ticket work profile sheet over `sheet` (a TicketWorkProfileSheetView): one backend at a
// time, chosen in its provider row, by AI mode (the ladder of the five stops) or by ticket
// complexity (a card per tier); every choice is saved at once, a reset restores the default, and
// a failed save shows at its foot. Without host settings to configure, it says that no host is
// connected.
ActionSheet {
    id: root
    objectName: "trevix-code-ticket-work-profile-sheet"
    required property var sheet
    title: sheet.texts.title
    closeLabel: sheet.texts.close
    closeKey: "trevix-code-ticket-work-profile-close"
    onClose: function() { ModalSheetDragScope.route.pop() }

    function pickModel(backend, selectedId, chosen) {
        const route = ModalSheet.open(root, pickerComponent,
                                      { useRootNavigator: true, barrierColor: "#99000000",
                                        properties: { picker: root.sheet.modelPicker(selectedId),
                                                      title: root.sheet.texts.model } },
                                      function(model) { if (model) chosen(model) })
    }

    Component { id: pickerComponent; TicketWorkModelPickerSheet {} }

    body: Component {
        ModalSheetScrollView {
            objectName: "trevix-code-ticket-work-profile-body"
            Column {
                x: 20
                width: root.width - 40
                topPadding: 8
                bottomPadding: 20
                spacing: 0

                Divider { width: parent.width }
                Text {
                    objectName: "trevix-code-ticket-work-profile-no-host"
                    visible: !root.sheet.available
                    width: parent.width
                    topPadding: 16
                    wrapMode: QQ.Text.WordWrap
                    style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
                    value: root.sheet.texts.noHost
                }
                Column {
                    visible: root.sheet.available
                    width: parent.width
                    topPadding: 12
                    spacing: 0

                    Item {
                        width: parent.width
                        height: Math.max(providerTitle.implicitHeight, providerToggle.height)
                        Text {
                            id: providerTitle
                            anchors.verticalCenter: parent.verticalCenter
                            wrapMode: QQ.Text.NoWrap
                            style: Quilm.textStyle(19, 600, AppTheme.palette.text)
                            value: root.sheet.texts.provider
                        }
                        AgentBackendToggle {
                            id: providerToggle
                            objectName: "trevix-code-ticket-work-profile-provider"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            selectedBackend: root.sheet.backend
                            onBackendChangedAction: function(backend) {
                                if (backend) root.sheet.selectBackend(backend)
                            }
                        }
                    }
                    Text {
                        objectName: "trevix-code-ticket-work-profile-provider-unavailable"
                        visible: !root.sheet.backendReady
                        width: parent.width
                        topPadding: 6
                        maximumLineCount: 3
                        wrapMode: QQ.Text.WordWrap
                        style: Quilm.textStyle(12, 400, AppTheme.palette.secondaryText)
                        value: root.sheet.texts.providerUnavailable
                    }
                    Item { width: 1; height: 16 }
                    SegmentedControl {
                        objectName: "trevix-code-ticket-work-profile-view"
                        width: parent.width
                        value: root.sheet.view
                        items: [{ value: "aiMode", label: root.sheet.texts.aiMode },
                                { value: "ticketComplexity", label: root.sheet.texts.ticketComplexity }]
                        onChangedAction: function(view) { root.sheet.selectView(view) }
                    }
                    Item { width: 1; height: 14 }
                    AiModeLadder {
                        visible: root.sheet.view === "aiMode"
                        width: parent.width
                        backend: root.sheet.backend
                        cards: root.sheet.stopCards
                        pickModel: root.pickModel
                        onReasoningPreview: function(stop, effort) { root.sheet.previewReasoning(stop, effort) }
                        onChanged: function(stop, assignment) { root.sheet.choose(stop, assignment) }
                    }
                    Column {
                        objectName: "trevix-code-ticket-work-profile-tiers"
                        visible: root.sheet.view === "ticketComplexity"
                        width: parent.width
                        spacing: 12
                        Text {
                            width: parent.width
                            wrapMode: QQ.Text.WordWrap
                            style: Quilm.textStyle(12, 400, AppTheme.palette.secondaryText)
                            value: root.sheet.texts.ordering
                        }
                        // Counted, as in the ladder: a preview must not rebuild the pressed card.
                        Repeater {
                            model: root.sheet.tierCards.length
                            TicketWorkTierCard {
                                required property int index
                                readonly property var modelData: root.sheet.tierCards[index]
                                width: parent.width
                                card: modelData
                                backend: root.sheet.backend
                                pickModel: root.pickModel
                                onReasoningPreview: function(effort) {
                                    root.sheet.previewReasoning(modelData.id, effort)
                                }
                                onChanged: function(assignment) { root.sheet.choose(modelData.id, assignment) }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: Component {
        Text {
            objectName: "trevix-code-ticket-work-profile-save-error"
            visible: root.sheet.saveError !== undefined && root.sheet.saveError !== null
            x: 20
            width: root.width - 40
            maximumLineCount: 3
            wrapMode: QQ.Text.WordWrap
            style: Quilm.textStyle(12, 400, "#FFE05B57")
            value: visible ? root.sheet.saveError : ""
        }
    }
}
