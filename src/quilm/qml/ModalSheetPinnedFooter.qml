import QtQuick
import Quilm

// A footer that stays at the bottom of the screen while its sheet is pulled up (and moves with the
// sheet when it is dragged down), above the keyboard. Not `pinned`, it is a plain inset that moves
// with the sheet.
Item {
    id: root
    property bool pinned: true
    default property alias contentData: inset.contentData
    readonly property Item contentHolder: inset.contentHolder
    readonly property real displacement: ModalSheetDragScope.displacement

    implicitHeight: inset.implicitHeight

    ModalSheetFooterInset {
        id: inset
        objectName: "quilm-modal-sheet-pinned-footer"
        width: root.width
        height: root.height
        transform: Translate { y: root.pinned ? ModalSheet.pinnedFooterShift(root.displacement) : 0 }
    }
}
