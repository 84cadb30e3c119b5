import QtQuick
import Quilm

// The rounded surface that the desktop chat area stands on.
WorkspacePaneSurface {
    objectName: "trevix-code-desktop-chat"
    radius: 20
}
