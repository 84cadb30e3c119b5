import QtQuick
import Quilm

// The update decision sheet: three ways to install, and "Later", which defers. It closes with the
// decision's name; dismissed any other way it closes with nothing, which decides nothing.
ActionSheet {
    id: root
    objectName: "trevix-code-update-prompt"
    required property var banner
    title: banner.promptTitle
    description: banner.promptDescription
    closeLabel: banner.laterLabel
    closeKey: "trevix-code-update-later"
    onClose: function() { ModalSheetDragScope.route.pop("defer") }
    options: [
        { label: banner.restartNowLabel, key: "trevix-code-update-restart-now",
          onPressed: function() { ModalSheetDragScope.route.pop("restartNow") } },
        { label: banner.afterActiveWorkLabel, key: "trevix-code-update-after-active-work",
          onPressed: function() { ModalSheetDragScope.route.pop("waitForActiveRuns") } },
        { label: banner.onQuitLabel, key: "trevix-code-update-on-quit",
          onPressed: function() { ModalSheetDragScope.route.pop("installOnQuit") } }
    ]
}
