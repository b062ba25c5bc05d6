#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace orvalesta::test {

// Stands in for the window where a test needs no real one: it has the properties the bridge writes
// and remembers every status text in the order it was set.
class RecordingWindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status_text READ status_text WRITE set_status_text)
  Q_PROPERTY(bool status_is_error MEMBER status_is_error)
  Q_PROPERTY(bool visible MEMBER visible)

 public:
  QString status_text() const { return texts.isEmpty() ? QString() : texts.back(); }
  void set_status_text(const QString& text) { texts.push_back(text); }

  QStringList texts;
  bool status_is_error = false;
  bool visible = true;
};

}  // namespace orvalesta::test
