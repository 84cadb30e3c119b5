import QtQuick
import QtQuick as QQ
import Quilm

// The editor of a plan proposal's ticket fields: title, description and worker profile of each
// ticket mutation, saved while the user types. It refuses to be swiped or tapped away while a
// save runs or edits are unsaved (unless their last save failed); the refusal and the close
// button wait for the saves, then the sheet pops itself. `editor` is a ProposalEditorView.
ActionSheet {
    id: root
    objectName: "trevix-code-plan-proposal-editor"
    required property var editor
    readonly property var route: ModalSheetDragScope.route

    title: editor.title
    closeLabel: editor.cancelLabel
    closeKey: "trevix-code-plan-proposal-editor-close"
    onClose: function() { root.editor.closeEditor() }

    Binding {
        target: root.route
        when: root.route !== null
        property: "popAllowed"
        value: root.editor.allowsDismissal
    }
    Connections {
        target: root.route
        function onPopRefused() { root.editor.dismissalRefused() }
    }
    Connections {
        target: root.editor
        function onCloseRequested() { if (root.route) root.route.pop() }
    }

    body: Component {
        ModalSheetScrollView {
            objectName: "trevix-code-plan-proposal-bottom-modal"
            Column {
                x: 20
                width: root.width - 40
                topPadding: 8
                bottomPadding: 20
                Repeater {
                    model: root.editor.fields
                    Column {
                        required property var modelData
                        width: parent.width
                        topPadding: modelData.gap
                        spacing: 18
                        TextField {
                            objectName: "trevix-code-proposal-title-" + modelData.index
                            width: parent.width
                            label: root.editor.titleLabel
                            hint: root.editor.titleLabel
                            text: modelData.title
                            onChangedAction: function(value) {
                                root.editor.setTitle(modelData.index, value)
                            }
                        }
                        TextField {
                            objectName: "trevix-code-proposal-description-" + modelData.index
                            width: parent.width
                            label: root.editor.descriptionLabel
                            hint: root.editor.descriptionLabel
                            minLines: 2
                            maxLines: 5
                            text: modelData.description
                            onChangedAction: function(value) {
                                root.editor.setDescription(modelData.index, value)
                            }
                        }
                        SegmentedControl {
                            id: tier
                            objectName: "trevix-code-proposal-worker-profile-" + modelData.index
                            width: parent.width
                            value: root.editor.workerModel(modelData.index)
                            items: root.editor.workerModels
                            onChangedAction: function(model) {
                                root.editor.setWorkerModel(modelData.index, model)
                                tier.value = model
                            }
                        }
                    }
                }
            }
        }
    }

    footer: Component {
        QQ.Text {
            objectName: "trevix-code-plan-proposal-save-error"
            visible: root.editor.saveErrorText !== ""
            x: 20
            width: root.width - 40
            height: visible ? implicitHeight + 8 : 0
            text: root.editor.saveErrorText
            wrapMode: QQ.Text.Wrap
            maximumLineCount: 3
            elide: QQ.Text.ElideRight
            font.pixelSize: 12
            color: "#E05656"
        }
    }
}
