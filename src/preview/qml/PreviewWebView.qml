import QtQuick
import QtWebEngine

// The embedded web view behind the in-app preview browser, when the host program has no native
// preview browser view: it carries out its bridge's loads and scripts, reports the page's
// events and channel messages to the browser's model, keeps a persistent profile per preview
// origin, and lays the page out unscaled with the frame's scale as its zoom.
WebEngineView {
    id: view
    objectName: "trevix-code-preview-web-view"
    required property var model
    readonly property var surface: model.webView

    profile: WebEngineProfile {
        storageName: "trevix-preview-" + Qt.md5(view.model.profile)
        offTheRecord: false
    }
    zoomFactor: Math.max(view.model.pageZoom, 0.25)
    // Installed from script: this engine does not accept the collection as a grouped property.
    // Both run at document creation, so they are in place before the first load is asked for.
    readonly property string channelScript: view.surface ? view.surface.channelScript : ""
    readonly property string startupScript: view.model.startupScript
    onChannelScriptChanged: view.installScripts()
    onStartupScriptChanged: view.installScripts()
    function installScripts() {
        view.userScripts.clear()
        for (const [name, source] of [["trevix-preview-channels", view.channelScript],
                                      ["trevix-preview-startup", view.startupScript]]) {
            const script = WebEngine.script()
            script.name = name
            script.sourceCode = source
            script.injectionPoint = WebEngineScript.DocumentCreation
            script.worldId = WebEngineScript.MainWorld
            script.runsOnSubFrames = false
            view.userScripts.insert(script)
        }
    }

    Connections {
        target: view.surface
        function onLoadRequested(url) { view.url = url }
        function onScriptRequested(id, script) {
            view.runJavaScript(script, function(result) {
                if (view.surface) view.surface.scriptFinished(id, result)
            })
        }
        function onBackgroundRequested(color) { view.backgroundColor = color }
    }
    Component.onCompleted: {
        view.installScripts()
        view.model.attachWebView()
    }

    onLoadingChanged: function(info) {
        const url = info.url.toString()
        if (info.status === WebEngineView.LoadStartedStatus) {
            view.model.reportStarted(url)
        } else if (info.status === WebEngineView.LoadSucceededStatus) {
            view.model.reportFinished(url)
        } else if (info.status === WebEngineView.LoadFailedStatus) {
            if (info.errorDomain === WebEngineView.HttpErrorDomain)
                view.model.reportHttpError(info.errorCode, url)
            else
                view.model.reportFailed(info.errorString)
        }
    }
    onLoadProgressChanged: view.model.reportProgress()
    onJavaScriptConsoleMessage: function(level, message) { view.model.reportConsole(message) }
    onFeaturePermissionRequested: function(origin, feature) {
        const resources = feature === WebEngineView.MediaAudioCapture ? ["microphone"]
                        : feature === WebEngineView.MediaVideoCapture ? ["camera"]
                        : feature === WebEngineView.MediaAudioVideoCapture ? ["camera", "microphone"]
                        : ["other"]
        view.grantFeaturePermission(origin, feature, view.model.allowsCapture(resources))
    }
}
