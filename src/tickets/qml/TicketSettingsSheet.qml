import QtQuick
import Quilm

// A ticket's settings sheet: the title, the description and the worker profile (the backend,
// while the ticket has not started, and the tier). There is no save button: the sheet view
// applies the staged edits once, at the close button or when the sheet is taken down.
ActionSheet {
    id: root
    objectName: "trevix-code-ticket-settings-sheet"
    required property var sheet
    readonly property bool featureField: sheet.workerProfileView.toString() !== ""
    title: sheet.heading
    description: sheet.metadata
    closeLabel: sheet.closeLabel
    closeKey: "trevix-code-ticket-settings-close"
    onClose: function() {
        root.sheet.apply()
        ModalSheetDragScope.route.pop()
    }

    body: Component {
        ModalSheetScrollView {
            Column {
                x: 20
                width: root.width - 40
                topPadding: 8
                bottomPadding: 20
                spacing: 14

                Divider { width: parent.width }
                TextField {
                    objectName: "trevix-code-ticket-settings-title"
                    width: parent.width
                    label: root.sheet.titleLabel
                    hint: root.sheet.titleLabel
                    text: root.sheet.initialTitle
                    onChangedAction: function(value) { root.sheet.setTitle(value) }
                }
                TextField {
                    objectName: "trevix-code-ticket-settings-description"
                    width: parent.width
                    label: root.sheet.descriptionLabel
                    hint: root.sheet.descriptionLabel
                    minLines: 3
                    maxLines: 4
                    text: root.sheet.initialDescription
                    onChangedAction: function(value) { root.sheet.setDescription(value) }
                }
                SegmentedControl {
                    objectName: "trevix-code-ticket-settings-backend"
                    visible: root.sheet.backendChoiceEnabled && !root.featureField
                    width: parent.width
                    value: root.sheet.agentBackend
                    items: [{ value: "codex", label: "Codex" }, { value: "claude", label: "Claude" }]
                    onChangedAction: function(backend) { root.sheet.changeAgentBackend(backend) }
                }
                SegmentedControl {
                    objectName: "trevix-code-ticket-settings-tier"
                    visible: !root.featureField
                    width: parent.width
                    value: root.sheet.workTier
                    items: [{ value: "simple", label: "Simple" }, { value: "normal", label: "Normal" },
                            { value: "complex", label: "Complex" }]
                    onChangedAction: function(tier) { root.sheet.changeWorkTier(tier) }
                }
                Text {
                    objectName: "trevix-code-ticket-settings-worker-profile"
                    visible: !root.featureField
                    width: parent.width
                    style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                    value: root.sheet.workerProfile
                }
                // The agent preferences feature's worker profile field, where it is composed.
                Loader {
                    active: root.featureField
                    width: parent.width
                    source: root.sheet.workerProfileView
                    onLoaded: {
                        item.field = Qt.binding(function() { return root.sheet.workerProfileField })
                        item.backend = Qt.binding(function() { return root.sheet.agentBackend })
                        item.showsBackendChoice = Qt.binding(function() {
                            return root.sheet.backendChoiceEnabled
                        })
                        item.tierChangedAction = function(tier) { root.sheet.changeWorkTier(tier) }
                        item.backendChangedAction = function(backend) {
                            root.sheet.changeAgentBackend(backend ? backend : "")
                        }
                    }
                }
            }
        }
    }
}
