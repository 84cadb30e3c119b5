import QtQuick

// The grab handle above a sheet's surface: a white pill in both palettes.
Rectangle {
    width: 40
    height: 6
    radius: 6
    color: "#FFFFFFFF"
}
