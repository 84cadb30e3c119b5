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
            // A new address is a new model, whose page the browser loads in place of the old.
            Browser {
                anchors.fill: parent
                visible: root.scope.browser !== null
                model: root.scope.browser
                metrics: root.scope.metrics
                title: root.scope.title
            }
        }
    }
}
