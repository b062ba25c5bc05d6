import QtQuick

// MainWindow: the program's one window. The four properties below are its whole surface; the
// program writes them and everything shown follows by binding. The icon follows seasonal_theme
// from C++, because a Qt Quick Window has no icon property.
Window {
    id: root

    property string title_text: ""
    property string status_text: ""
    property bool status_is_error: false
    property int seasonal_theme: 0

    // Title y, title height, status y, status height: solved once per change for both labels.
    readonly property var layout_cache: vertical_layout(height, title_label.implicitHeight,
                                                        status_label.implicitHeight)

    // A vertical box with padding 12 and spacing 10 holding the two labels: the pair is centred
    // when it fits, otherwise placed from the top with both labels shrunk by equal shares (neither
    // label stretches, and a label may shrink to nothing).
    function vertical_layout(window_height, title_preferred, status_preferred) {
        const padding = 12
        const spacing = 10
        const available = window_height - 2 * padding
        const clamp = preferred => Math.min(Math.max(preferred, 0), window_height)
        let title_height = clamp(title_preferred)
        let status_height = clamp(status_preferred)
        const needed = title_height + status_height + spacing
        let title_y = padding
        if (needed < available) {
            title_y = padding + (available - needed) / 2
        } else {
            const excess = needed - available
            const title_shrink = Math.min(title_height,
                                          Math.max(excess / 2, excess - status_height))
            const status_shrink = Math.min(status_height, excess - title_shrink)
            title_height -= title_shrink
            status_height -= status_shrink
        }
        return [title_y, title_height, title_y + title_height + spacing, status_height]
    }

    width: 550
    height: 130
    minimumWidth: 550
    maximumWidth: 550
    minimumHeight: 130
    maximumHeight: 130
    color: "#1e1e1e"
    title: title_text
    visible: false

    Text {
        id: title_label
        objectName: "title_label"
        x: 12
        y: root.layout_cache[0]
        width: root.width - 24
        height: root.layout_cache[1]
        text: root.title_text
        // Texts are shown as they are: what an error quotes is never markup.
        textFormat: Text.PlainText
        font.family: "Arial"
        font.pixelSize: 40
        color: "#ffffff"
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        id: status_label
        objectName: "status_label"
        x: 12
        y: root.layout_cache[2]
        width: root.width - 24
        height: root.layout_cache[3]
        text: root.status_text
        textFormat: Text.PlainText
        font.family: "Arial"
        font.pixelSize: 20
        // An error must be readable whole, and its end often says what happened: a text too wide
        // for its line is drawn smaller, down to a size that stays legible, and only then loses
        // its middle. Centred in the line, so that the layout stays as for 20 pixels.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 11
        elide: Text.ElideMiddle
        verticalAlignment: Text.AlignVCenter
        color: root.status_is_error ? "#ff0000" : "#ffffff"
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
