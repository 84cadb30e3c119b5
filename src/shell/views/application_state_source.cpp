/*
 * Feeds the toolkit's state-change signal into a broadcast stream, from construction until the
 * destructor closes it.
 */
#include "shell/views/application_state_source.h"

#include <QtGui/QGuiApplication>

namespace trevix {

ApplicationStateSource::ApplicationStateSource(QGuiApplication* application) {
  connect(application, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { m_states.add(state); });
}

ApplicationStateSource::~ApplicationStateSource() {
  m_states.close();
}

}  // namespace trevix
