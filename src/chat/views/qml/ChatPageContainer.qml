import QtQuick
import QtQuick.Dialogs
import Quilm
import TrevixChat

// The chat pane of the workspace: the screen of `page` (a ChatPageView) with the page's composer,
// the desktop's image dialog that the composer's photos ask for, and the sheets the page asks for
// (other features' views, by address). A back navigation closes the
// composer camera first.
ChatScreen {
    id: root
    objectName: "trevix-code-chat-page"
    composer: root.page.composer ? pageComposer : null

    Keys.onBackPressed: function(event) { event.accepted = root.page.handleBack() }

    Component {
        id: pageComposer
        ChatComposer {
            composer: root.page.composer
            attachmentStrip: attachmentList
        }
    }

    Component {
        id: attachmentList
        ComposerAttachmentList {
            composer: root.page.composer
        }
    }

    FileDialog {
        id: photoDialog
        objectName: "trevix-code-photo-dialog"
        parentWindow: root.Window.window
        fileMode: FileDialog.OpenFiles
        nameFilters: [root.page.texts.photoFilter]
        onAccepted: root.page.answerPhotos(photoDialog.selectedFiles)
        onRejected: root.page.answerPhotos([])
    }

    Connections {
        target: root.page
        function onPhotoDialogRequested() { photoDialog.open() }
        function onSheetRequested(view, properties, options, request) {
            const component = Qt.createComponent(view)
            if (component.status !== Component.Ready) {
                console.warn("The sheet " + view + " did not load: " + component.errorString())
                root.page.sheetClosed(request, undefined)
                return
            }
            const settings = { useRootNavigator: true, barrierColor: "#99000000",
                               properties: properties }
            if (options.maximumHeightFraction !== undefined)
                settings.maximumHeightFraction = options.maximumHeightFraction
            const route = ModalSheet.open(root, component, settings,
                                          function(value) { root.page.sheetClosed(request, value) })
            if (!route) root.page.sheetClosed(request, undefined)
        }
    }
}
