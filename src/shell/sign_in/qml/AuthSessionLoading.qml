import QtQuick
import Quilm

// The page while the session prepares the signed-in account.
Page {
    objectName: "trevix-code-auth-loading"

    OrbitalLoader {
        anchors.centerIn: parent
        size: 136
        mode: OrbitalLoader.Working
    }
}
