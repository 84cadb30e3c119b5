import QtQuick
import Quilm

// A footer that reserves the keyboard's height: at least as tall as the keyboard, with its
// content at its bottom, so whatever lies above it ends at the keyboard's top edge.
Item {
    id: root
    default property alias contentData: holder.data
    readonly property alias contentHolder: holder

    implicitHeight: ModalSheet.footerInsetHeight(holder.implicitHeight, Quilm.media.keyboardInset)

    Column {
        id: holder
        width: root.width
        anchors.bottom: parent.bottom
    }
}
