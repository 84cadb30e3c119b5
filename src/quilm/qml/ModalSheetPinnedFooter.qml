import QtQuick
import Quilm

// A footer that stays at the bottom of the screen while its sheet is pulled up (and moves with the
// sheet when it is dragged down), above the keyboard.
Item {
    id: root
    default property alias contentData: inset.contentData
    readonly property Item contentHolder: inset.contentHolder
    readonly property real displacement: ModalSheetDragScope.displacement

    implicitHeight: inset.implicitHeight

    ModalSheetFooterInset {
        id: inset
        objectName: "quilm-modal-sheet-pinned-footer"
        width: root.width
        height: root.height
        transform: Translate { y: ModalSheet.pinnedFooterShift(root.displacement) }
    }
}
