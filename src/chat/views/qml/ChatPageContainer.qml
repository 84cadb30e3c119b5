import QtQuick
import TrevixChat

// The chat pane of the workspace: the screen of `page` (a ChatPageView) with the page's composer.
// A back navigation closes the composer camera first.
ChatScreen {
    id: root
    objectName: "trevix-code-chat-page"
    composer: root.page.composer ? pageComposer : null

    Keys.onBackPressed: function(event) { event.accepted = root.page.handleBack() }

    Component {
        id: pageComposer
        ChatComposer {
            composer: root.page.composer
        }
    }
}
