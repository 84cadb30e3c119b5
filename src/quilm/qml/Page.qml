import QtQuick
import Quilm

// A page body on the palette's background.
AppScaffold {}
