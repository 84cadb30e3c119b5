import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import Quilm

// The frame of every window of the application: its navigator (starting at `home`), its title,
// and the scopes every view reads: the palette resolved from `themeMode` and the platform's
// appearance (animated over `themeDuration`), the engine's text resolver, and the default text
// style of that palette.
Window {
    id: app

    property Component home
    property int themeMode: ThemeMode.System
    property int themeDuration: 200
    readonly property alias navigator: navigator
    readonly property alias palette: theme.palette

    color: theme.palette.background

    AnimatedTheme {
        id: theme
        objectName: "quilm-app-theme"
        anchors.fill: parent
        duration: app.themeDuration
        // Reading platformDark makes a change of the platform's appearance resolve again.
        target: Quilm.platformDark, Quilm.resolvePalette(app.themeMode)

        // The engine's text resolver, for every text below.
        StringResolverScope {
            anchors.fill: parent

            DefaultTextStyle {
                anchors.fill: parent
                style: Quilm.bodyStyle(theme.palette)

                Controls.StackView {
                    id: navigator
                    objectName: "quilm-app-navigator"
                    anchors.fill: parent
                    initialItem: app.home ? app.home : emptyPage
                }
            }
        }
    }

    Component {
        id: emptyPage
        Item {}
    }
}
