import QtQuick
import Quilm
import TrevixPreview

// A preview engine's root: the dark palette (its changes animated over the view's duration), the
// engine's text resolver and body text style, the Material bridge and the viewport. Nothing is
// drawn around the surfaces: the preview window shows through.
Item {
    id: app
    objectName: "trevix-code-preview-instance-app"
    required property var view

    AnimatedTheme {
        id: theme
        anchors.fill: parent
        duration: app.view.themeDuration
        target: Quilm.darkPalette

        StringResolverScope {
            anchors.fill: parent

            DefaultTextStyle {
                anchors.fill: parent
                style: Quilm.bodyStyle(theme.palette)

                MaterialSurface {
                    anchors.fill: parent

                    PreviewInstanceViewport {
                        anchors.fill: parent
                        view: app.view
                    }
                }
            }
        }
    }
}
