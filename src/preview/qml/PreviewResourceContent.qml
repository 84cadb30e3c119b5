import QtQuick
import Quilm

// The open preview resource in the chat: its page in the in-app browser on the preview stage's
// phone. `scope` is a PreviewResourceContent; the chat screen binds `wide` and `interactive`.
Item {
    id: root
    objectName: "trevix-code-preview-resource"
    required property var scope
    property bool wide: false
    property bool interactive: false

    Binding { target: root.scope; property: "wide"; value: root.wide }
    Binding { target: root.scope; property: "interactive"; value: root.interactive }
    Binding { target: root.scope; property: "dark"; value: AppTheme.palette.dark }

    PreviewStage {
        anchors.fill: parent
        stage: root.scope.stage

        Item {
            objectName: "trevix-code-preview-resource-page"
            anchors.fill: parent
            // One browser per address: a new theme is a new page.
            Repeater {
                model: root.scope.browser !== null ? [root.scope.previewKey] : []
                delegate: Browser {
                    width: parent ? parent.width : 0
                    height: parent ? parent.height : 0
                    model: root.scope.browser
                    metrics: root.scope.metrics
                    title: root.scope.title
                }
            }
        }
    }
}
