/*
 * Drives a repeating ClockAnimation from the engine's frame pump and republishes its value to QML.
 * The animation is created in componentComplete; until then the setters just store their values,
 * and apply() later brings the animation in line with them.
 */
#include "quilm/engine/clock_loop.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/frame/clock_animation.h"

#include <QtQml/QQmlEngine>

#include <chrono>

namespace trevix {

ClockLoop::ClockLoop(QObject* parent) : QObject(parent) {}

// Defined here because the header merely forward-declares ClockAnimation, and unique_ptr needs the
// complete type to delete it.
ClockLoop::~ClockLoop() = default;

void ClockLoop::setPeriod(int milliseconds) {
  if (milliseconds == m_periodMs || milliseconds <= 0) return;
  m_periodMs = milliseconds;
  Q_EMIT periodChanged();
  apply();
}

void ClockLoop::setRunning(bool running) {
  if (running == m_running) return;
  m_running = running;
  Q_EMIT runningChanged();
  apply();
}

double ClockLoop::value() const {
  return m_animation ? m_animation->value() : 0.0;
}

void ClockLoop::componentComplete() {
  QQmlEngine* engine = qmlEngine(this);
  // Without an engine there is no frame pump: the loop never runs and value() stays 0.
  if (!engine) return;
  m_animation = std::make_unique<ClockAnimation>(QuilmServices::of(*engine).framePump());
  m_animation->setOnChanged([this] { Q_EMIT valueChanged(); });
  apply();
}

void ClockLoop::apply() {
  if (!m_animation) return;
  if (m_running) {
    m_animation->repeat(std::chrono::milliseconds(m_periodMs));
  } else {
    m_animation->stop();
  }
}

}  // namespace trevix
