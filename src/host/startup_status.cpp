/*
 * Turns the start-up provider's phase and failure into values QML can bind to, and passes start,
 * retry and quit on. No state is cached: the getters read the provider each time, and the
 * listener's changed() signal is what makes bindings read them again.
 */
#include "startup_status.h"

#include "base/async/launch.h"
#include "shell/startup/startup_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

namespace trevix {

namespace {

QString shownText(const StringValue& value) {
  return QString::fromStdString(value.resolve(AppStringResolver()));
}

}  // namespace

StartupStatus::StartupStatus(std::shared_ptr<StartupProvider> provider, QObject* parent)
    : QObject(parent), m_provider(std::move(provider)) {
  // The listener captures this, and the provider is shared and may live longer, so the destructor
  // must remove it.
  m_listener = m_provider->addListener([this] {
    // Runs on every notification that finds the phase failed, so a second failure after a retry is
    // printed too.
    if (m_provider->phase() == StartupPhase::failed) {
      // For whoever started the program: what the window says, and the debug log above.
      std::fprintf(stderr, "trevix-rivu: start-up failed; the window offers to try again: %s\n",
                   failureDetail().toStdString().c_str());
      std::fflush(stderr);
    }
    Q_EMIT changed();
  });
}

StartupStatus::~StartupStatus() {
  m_provider->removeListener(m_listener);
}

QString StartupStatus::phase() const {
  switch (m_provider->phase()) {
    case StartupPhase::starting:
      return QStringLiteral("starting");
    case StartupPhase::failed:
      return QStringLiteral("failed");
    case StartupPhase::ready:
      return QStringLiteral("ready");
  }
  // Reached only by a value outside the cases above; QML then sees an empty string.
  return {};
}

QString StartupStatus::failureMessage() const {
  const auto& view = m_provider->failureView();
  return view ? shownText(view->message) : QString();
}

QString StartupStatus::failureDetail() const {
  const auto& view = m_provider->failureView();
  return view ? QString::fromStdString(view->detail) : QString();
}

int StartupStatus::failureKey() const {
  const auto& view = m_provider->failureView();
  return view ? static_cast<int>(view->key) : 0;
}

QString StartupStatus::retryLabel() const {
  return shownText(localized(StartupFailureString::retry));
}

QString StartupStatus::quitLabel() const {
  return shownText(localized(StartupFailureString::quit));
}

void StartupStatus::start() {
  // The call is queued, so start() returns before the provider begins. If this object is destroyed
  // first, Qt drops the call; the weak pointer keeps the queued call from extending the provider's
  // life.
  const std::weak_ptr<StartupProvider> weak = m_provider;
  QMetaObject::invokeMethod(
      this,
      [weak] {
        if (const auto provider = weak.lock()) launch(provider->start(), "start");
      },
      Qt::QueuedConnection);
}

void StartupStatus::retry() {
  launch(m_provider->retry(), "start");
}

void StartupStatus::quit() {
  // A handler that was set replaces the application's quit() altogether; it is not called in
  // addition.
  if (m_quit) {
    m_quit();
    return;
  }
  QCoreApplication::quit();
}

}  // namespace trevix
