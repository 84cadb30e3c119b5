import QtQuick
import QtQuick as QQ
import Quilm

// The repository connection sheet of `sheet` (a RepositoryConnectionSheetView): the description,
// the chosen folder's path with its choose button, the inspection's notes, the submit button and
// the error line. It closes with the link's result when the sheet asks.
ActionSheet {
    id: root
    objectName: "trevix-code-repository-connection-sheet"
    required property var sheet
    readonly property ModalSheetRoute route: ModalSheetDragScope.route

    title: sheet.title
    closeLabel: sheet.closeLabel
    closeKey: "trevix-code-repository-connection-close"
    onClose: function() {
        if (root.sheet.canClose() && root.route) root.route.pop()
    }

    Binding {
        when: root.route !== null
        target: root.route
        property: "popAllowed"
        value: root.sheet.idle
    }
    Connections {
        target: root.sheet
        function onCloseRequested() { if (root.route) root.route.pop() }
    }

    body: Component {
        ModalSheetScrollView {
            Column {
                x: 20
                width: Math.min(root.width, 620) - 40
                topPadding: 8
                bottomPadding: 16
                spacing: 12

                Text {
                    width: parent.width
                    value: root.sheet.description
                    style: Quilm.textStyle(14, 0, AppTheme.palette.secondaryText)
                }
                TextField {
                    objectName: "trevix-code-repository-connection-path"
                    width: parent.width
                    readOnly: true
                    label: root.sheet.fieldLabel
                    hint: root.sheet.fieldHint
                    enabled: root.sheet.idle
                    text: root.sheet.checkoutPath
                }
                Button {
                    objectName: "trevix-code-repository-connection-choose"
                    variant: ButtonVariant.Outlined
                    size: ButtonSize.Small
                    enabled: root.sheet.idle
                    action: function() { root.sheet.chooseLocalCheckout() }
                    ButtonLabel { value: root.sheet.chooseLabel }
                }
                Text {
                    objectName: "trevix-code-repository-connection-initialize"
                    visible: root.sheet.initializeWarning !== ""
                    width: parent.width
                    value: root.sheet.initializeWarning
                    style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
                }
                Text {
                    objectName: "trevix-code-repository-connection-root-warning"
                    visible: root.sheet.showsRepositoryRoot
                    width: parent.width
                    value: root.sheet.repositoryRootWarning
                    style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
                }
                Button {
                    objectName: "trevix-code-repository-connection-use-root"
                    visible: root.sheet.showsRepositoryRoot
                    variant: ButtonVariant.Outlined
                    size: ButtonSize.Small
                    enabled: root.sheet.idle
                    action: function() { root.sheet.useRecommendedGitRoot() }
                    ButtonLabel { value: root.sheet.repositoryRootLabel }
                }
                Text {
                    objectName: "trevix-code-repository-connection-github"
                    visible: root.sheet.gitHubRepository !== ""
                    width: parent.width
                    value: root.sheet.gitHubRepository
                    style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
                }
                Button {
                    objectName: "trevix-code-repository-connection-submit"
                    width: parent.width
                    enabled: root.sheet.idle
                    action: function() { root.sheet.submit() }
                    ButtonLabel { value: root.sheet.submitLabel }
                }
                Text {
                    objectName: "trevix-code-repository-connection-error"
                    visible: root.sheet.errorText !== ""
                    width: parent.width
                    value: root.sheet.errorText
                    style: Quilm.textStyle(13, 0, "#FFFF5252")
                }
            }
        }
    }
}
