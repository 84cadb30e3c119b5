import QtQuick
import Quilm

// The grab handle above a sheet's surface: a white pill in both palettes.
Rectangle {
    width: ModalSheet.handleWidth
    height: ModalSheet.handleHeight
    radius: 6
    color: "#FFFFFFFF"
}
