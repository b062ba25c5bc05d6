import QtQuick
import QtQuick.Window

Window {
    id: root

    property string title_text: ""
    property string status_text: ""
    property bool status_is_error: false
    property int seasonal_theme: 0

    width: 550
    height: 130
    minimumWidth: 550
    maximumWidth: 550
    minimumHeight: 130
    maximumHeight: 130
    color: "#1e1e1e"
    title: title_text
    visible: false

    Column {
        anchors.centerIn: parent
        spacing: 10

        Text {
            id: title_label
            objectName: "title_label"
            text: root.title_text
            font.family: "Arial"
            font.pixelSize: 40
            color: "#ffffff"
            horizontalAlignment: Text.AlignHCenter
            width: root.width - 24
        }

        Text {
            id: status_label
            objectName: "status_label"
            text: root.status_text
            font.family: "Arial"
            font.pixelSize: 20
            color: root.status_is_error ? "#ff0000" : "#ffffff"
            horizontalAlignment: Text.AlignHCenter
            width: root.width - 24
        }
    }
}
