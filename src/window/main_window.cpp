#include "window/main_window.h"

#include <QIcon>
#include <QQmlComponent>
#include <QQmlProperty>
#include <array>

namespace orvalesta {

QString icon_path_for_theme(std::int32_t seasonal_theme) {
  static constexpr std::array<const char*, 7> kPictures = {
      "icon_plain",           "icon_jester_hat", "icon_school_book", "icon_march_8",
      "icon_valentine_heart", "icon_santa_hat",  "icon_red_star",
  };
  const bool seasonal = seasonal_theme >= 1 && seasonal_theme < std::int32_t{kPictures.size()};
  return QStringLiteral(":/ui/icons/%1.png")
      .arg(QLatin1String(kPictures[seasonal ? seasonal_theme : 0]));
}

namespace {

// Keeps the window icon in step with seasonal_theme: Qt Quick's Window has no icon property of its
// own, so the picture is set on the native window whenever the value changes.
class IconFollowsTheme : public QObject {
  Q_OBJECT

 public:
  explicit IconFollowsTheme(QQuickWindow& window) : window_(window) {
    QQmlProperty(&window, QStringLiteral("seasonal_theme"))
        .connectNotifySignal(this, SLOT(update()));
    update();
  }

 public slots:
  void update() {
    const std::int32_t theme = window_.property("seasonal_theme").toInt();
    window_.setIcon(QIcon(icon_path_for_theme(theme)));
  }

 private:
  QQuickWindow& window_;
};

}  // namespace

Result<MainWindowInstance> create_main_window(QQmlEngine& engine) {
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/ui/app.qml")));
  std::unique_ptr<QObject> created(component.create());
  if (!created) return fail(component.errorString().trimmed().toStdString());
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(created.get()));
  if (!window) return fail("the main window component is not a window");
  created.release();
  auto icon_follower = std::make_unique<IconFollowsTheme>(*window);
  return MainWindowInstance{std::move(window), std::move(icon_follower)};
}

}  // namespace orvalesta

#include "main_window.moc"
