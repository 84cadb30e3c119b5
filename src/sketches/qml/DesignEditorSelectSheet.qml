import QtQuick
import Quilm

// Navigate or select: the current one carries the check mark; the close control keeps the tool.
ActionSheet {
    id: root
    objectName: "trevix-code-design-select-sheet"
    property var editor
    property string current
    readonly property ModalSheetRoute route: ModalSheetDragScope.route
    title: editor.texts.select
    closeLabel: editor.texts.cancel
    leadingIcons: true
    onClose: function() { if (root.route) root.route.pop() }
    options: [
        { label: editor.texts.navigate, key: "trevix-code-design-select-navigate",
          icon: current === "navigate" ? editor.glyphs.check : editor.glyphs.navigate,
          onPressed: function() { if (root.route) root.route.pop("navigate") } },
        { label: editor.texts.select, key: "trevix-code-design-select-select",
          icon: current === "select" ? editor.glyphs.check : editor.glyphs.select,
          onPressed: function() { if (root.route) root.route.pop("select") } }
    ]
}
