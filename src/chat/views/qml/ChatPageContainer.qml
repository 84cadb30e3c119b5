import QtQuick

// The chat pane of the workspace: the screen of `page` (a ChatPageView) with the composer the
// program brings.
ChatScreen {
    objectName: "trevix-code-chat-page"
}
