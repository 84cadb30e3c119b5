import QtQuick
import QtQuick.Controls.Material
import Quilm

// Hands the palette at its place to the toolkit's Material components below it.
Item {
    id: surface
    readonly property var scheme: Quilm.materialSurface(AppTheme.palette)

    Material.theme: scheme.dark ? Material.Dark : Material.Light
    Material.accent: scheme.primary
    Material.primary: scheme.primary
    Material.background: scheme.scaffoldBackground
    Material.foreground: scheme.onSurface
}
