#pragma once

#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <cstdint>
#include <memory>

#include "common/error.h"

namespace orvalesta {

// The built-in picture for a seasonal theme value: 1 to 6 a seasonal variant of the emblem, any
// other value the plain emblem.
QString icon_path_for_theme(std::int32_t seasonal_theme);

// The window built from MainWindow, with what keeps its icon in step with seasonal_theme (declared
// last, so it goes before the window it watches).
struct MainWindowInstance {
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<QObject> icon_follower;

  QQuickWindow& operator*() const { return *window; }
  QQuickWindow* operator->() const { return window.get(); }
  QQuickWindow* get() const { return window.get(); }
};

// Builds MainWindow from its built-in description with every property at its initial value. The
// window icon follows seasonal_theme from then on. Fails with the QML engine's description when
// the component cannot be built. UI thread only.
Result<MainWindowInstance> create_main_window(QQmlEngine& engine);

}  // namespace orvalesta
