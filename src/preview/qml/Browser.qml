import QtQuick
import Quilm

// One in-app preview page over its model (a PreviewBrowserModel): the page (the embedded web
// view, loaded only once the model asks for it), then the browser's own loading or failure
// layer, inside a clip with the model's corner radius on the theme's background.
Rectangle {
    id: root
    objectName: "trevix-code-preview-browser"
    required property var model
    required property var metrics
    property string title
    property color accent: "transparent"
    color: AppTheme.palette.background
    radius: root.model ? root.model.cornerRadius : 0
    clip: true

    Component.onCompleted: if (root.model) root.model.setDark(AppTheme.palette.dark)
    Connections {
        target: AppTheme
        function onPaletteChanged() { if (root.model) root.model.setDark(AppTheme.palette.dark) }
    }

    // The page lies at the frame's scale times its box and is drawn back down, so that it is
    // laid out at the device's logical width without being scaled as a picture.
    Loader {
        id: page
        readonly property real zoom: root.model ? root.model.pageZoom : 1
        width: root.width * zoom
        height: root.height * zoom
        transform: Scale { xScale: 1 / page.zoom; yScale: 1 / page.zoom }
        enabled: root.model !== null && root.model.interactive
        active: root.model !== null && root.model.webView !== null
        // Inactive, it forgets its source: else it would make the next page's view again with the
        // properties it was given for the last, the last model among them.
        // The page is made on the next turn: the view reports itself to the model as it completes,
        // and the model's change must not arrive while this binding is still being updated.
        onActiveChanged: {
            if (!page.active) page.source = ""
            Qt.callLater(page.load)
        }
        Component.onCompleted: load()
        // By address, so that the web engine's types load only with a page.
        function load() {
            if (page.active && !page.item)
                page.setSource(Qt.resolvedUrl("PreviewWebView.qml"), { model: root.model })
        }
    }

    // The host program's native view, placed the same way: laid out at the zoomed size and drawn
    // back down, so that the view itself is never scaled.
    Item {
        id: nativeArea
        readonly property var view: root.model ? root.model.nativeView : null
        width: root.width * page.zoom
        height: root.height * page.zoom
        transform: Scale { xScale: 1 / page.zoom; yScale: 1 / page.zoom }
        enabled: root.model !== null && root.model.interactive
        onViewChanged: place()
        Component.onCompleted: place()
        function place() {
            if (!nativeArea.view) return
            nativeArea.view.parent = nativeArea
            nativeArea.view.anchors.fill = nativeArea
        }
    }

    Item {
        anchors.fill: parent
        visible: root.model !== null && (root.model.showsLoading || root.model.failureShown)
        opacity: visible ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: root.metrics.overlaySwitch } }

        PreviewLoadingSurface {
            anchors.fill: parent
            visible: root.model !== null && root.model.showsLoading
            metrics: root.metrics
            title: root.title
            label: root.model ? root.model.loadingLabel : ""
            accent: root.accent
        }
        Rectangle {
            objectName: "trevix-code-preview-browser-failure"
            anchors.fill: parent
            visible: root.model !== null && !root.model.showsLoading && root.model.failureShown
            color: AppTheme.palette.background
            Column {
                anchors.centerIn: parent
                width: parent.width - 2 * root.metrics.failureGap
                spacing: root.metrics.failureGap
                Text {
                    width: parent.width
                    align: Text.AlignHCenter
                    value: root.model ? root.model.failureTitle : ""
                    style: Quilm.titleStyle(AppTheme.palette)
                }
                Button {
                    objectName: "trevix-code-preview-browser-retry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: ButtonSize.Small
                    action: function() { root.model.retry() }
                    ButtonLabel { value: root.model ? root.model.retryLabel : "" }
                }
            }
        }
    }
}
