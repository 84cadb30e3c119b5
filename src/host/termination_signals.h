#pragma once

// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the application's event loop: the
// handler only writes to a pipe; the loop reads it and quits. One per process, made by main().

#include <QtCore/QObject>

class QSocketNotifier;

namespace trevix {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 Q_SIGNALS:
  void terminationRequested(int signalNumber);

 private:
  void onReadable();

  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace trevix
