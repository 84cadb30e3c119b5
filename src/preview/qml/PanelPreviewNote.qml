import QtQuick
import Quilm

// A note under a landing's action, announced as it changes.
Text {
    id: root
    required property var metrics
    visible: String(root.value) !== ""
    width: root.metrics.loadingMaximumWidth
    align: Text.AlignHCenter
    style: Quilm.textStyle(root.metrics.noteSize, 0, AppTheme.palette.secondaryText)
    Accessible.role: Accessible.StaticText
    Accessible.name: String(root.value)
}
