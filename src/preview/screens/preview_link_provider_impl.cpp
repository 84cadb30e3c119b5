/*
 * Runs the link and stop functions as coroutines and publishes their progress and outcome to
 * listeners. create and stop each store a shared future before launching their work; later calls
 * join it or wait for it. The work enters through begin, which marks the provider busy, and leaves
 * by recording a link or a failure text, announcing it and completing the future. The coroutines
 * are static and take a weak pointer, locked again after each wait, so running work does not keep
 * the provider alive.
 */
#include "preview/screens/preview_link_provider_impl.h"

#include "base/async/launch.h"
#include "preview/screens/preview_opening_labels.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {
constexpr const char* kCheckingConnection = "checkingConnection";
}

std::shared_ptr<PreviewLinkProviderImpl> PreviewLinkProviderImpl::make(
    LinkFunction link, std::optional<Stream<std::string>> progress, StopFunction stopLink) {
  std::shared_ptr<PreviewLinkProviderImpl> provider(
      new PreviewLinkProviderImpl(std::move(link), std::move(stopLink)));
  if (progress) {
    const std::weak_ptr<PreviewLinkProviderImpl> weak = provider;
    provider->m_progress = progress->listen([weak](const std::string& phase) {
      const auto self = weak.lock();
      if (!self || self->m_disposed) return;
      self->m_phase = phase;
      self->announce();
    });
  }
  return provider;
}

PreviewLinkProviderImpl::PreviewLinkProviderImpl(LinkFunction link, StopFunction stopLink)
    : m_linkFunction(std::move(link)), m_stopLink(std::move(stopLink)) {}

PreviewLinkProviderImpl::~PreviewLinkProviderImpl() = default;

void PreviewLinkProviderImpl::announce() {
  if (!m_disposed) notifyListeners();
}

// Shared by creations and stops. It clears the last failure but leaves the link in place, and the
// phase holds this first word until the progress stream reports another.
void PreviewLinkProviderImpl::begin() {
  m_busy = true;
  m_failed = false;
  m_failureMessage.reset();
  m_phase = kCheckingConnection;
  announce();
}

Future<std::optional<std::string>> PreviewLinkProviderImpl::create(bool refresh) {
  // A plain call joins whatever creation is pending; a refresh joins only another refresh,
  // otherwise it queues behind the plain one.
  if (m_creation.isValid() && (!refresh || m_creationIsRefresh)) return m_creation;
  // The known link is not handed out while busy, since a running stop may be about to clear it.
  if (!refresh && m_link && !m_busy) return Future<std::optional<std::string>>::ready(m_link);
  Completer<std::optional<std::string>> done;
  // Taken before m_creation is replaced below, so the new creation can wait for the old one.
  const Future<std::optional<std::string>> previous = m_creation;
  const Future<std::optional<std::string>> creation = done.future();
  m_creation = creation;
  m_creationIsRefresh = refresh;
  const std::weak_ptr<PreviewLinkProviderImpl> weak = weak_from_this();
  creation.whenDone([weak, creation] {
    const auto self = weak.lock();
    // A queued refresh may have replaced this creation already; then the newer future must stay.
    if (self && self->m_creation == creation) self->m_creation = {};
  });
  launch(createAfter(weak, previous, done), "create the Preview link");
  return creation;
}

QCoro::Task<void> PreviewLinkProviderImpl::createAfter(
    std::weak_ptr<PreviewLinkProviderImpl> weak, Future<std::optional<std::string>> previous,
    Completer<std::optional<std::string>> done) {
  if (previous.isValid()) {
    try {
      co_await previous;
    } catch (...) {
    }
  }
  Future<void> stopping;
  // Read only after the previous creation ended, so that a stop begun in the meantime is waited
  // for as well.
  if (const auto self = weak.lock()) stopping = self->m_stopping;
  if (stopping.isValid()) co_await stopping;  // a stop never fails
  LinkFunction linkFunction;
  {
    const auto self = weak.lock();
    if (!self || self->m_disposed) {
      done.tryComplete(std::nullopt);
      co_return;
    }
    self->begin();
    // The copy keeps the callable alive during the wait even if the provider is destroyed.
    linkFunction = self->m_linkFunction;
  }
  std::optional<std::string> link;
  std::exception_ptr failure;
  try {
    link = co_await linkFunction();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (!self) {
    done.tryComplete(std::nullopt);
    co_return;
  }
  if (failure) {
    // The earlier link is kept: after a failed refresh link() still returns the old value, while
    // the caller of create receives none.
    self->m_failureMessage = previewErrorText(failure);
    self->m_failed = true;
  } else {
    self->m_link = link;
  }
  self->m_busy = false;
  // Listeners are told once all fields are final and before the future completes.
  self->announce();
  done.tryComplete(failure ? std::nullopt : link);
}

Future<void> PreviewLinkProviderImpl::stop() {
  // A stop asked during a creation does nothing.
  if (m_busy) return m_stopping.isValid() ? m_stopping : Future<void>::ready();
  Completer<void> done;
  const Future<void> stopping = done.future();
  // Stored before the launch, because begin announces and a listener that calls create from there
  // must find this stop to wait for.
  m_stopping = stopping;
  const std::weak_ptr<PreviewLinkProviderImpl> weak = weak_from_this();
  stopping.whenDone([weak, stopping] {
    const auto self = weak.lock();
    if (self && self->m_stopping == stopping) self->m_stopping = {};
  });
  launch(stopCurrent(weak, done), "stop the Preview link");
  return stopping;
}

QCoro::Task<void> PreviewLinkProviderImpl::stopCurrent(std::weak_ptr<PreviewLinkProviderImpl> weak,
                                                       Completer<void> done) {
  StopFunction stopLink;
  {
    const auto self = weak.lock();
    if (!self) {
      done.tryComplete();
      co_return;
    }
    self->begin();
    stopLink = self->m_stopLink;
  }
  // Without a stop function the stop counts as successful and just drops the link; a failed stop
  // keeps the link.
  std::exception_ptr failure;
  if (stopLink) {
    try {
      co_await stopLink();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (const auto self = weak.lock()) {
    if (failure) {
      self->m_failureMessage = previewErrorText(failure);
      self->m_failed = true;
    } else {
      self->m_link.reset();
    }
    self->m_busy = false;
    self->announce();
  }
  done.tryComplete();
}

void PreviewLinkProviderImpl::dispose() {
  if (m_disposed) return;
  // Set first, so that later progress events and announcements are dropped.
  m_disposed = true;
  m_progress.cancel();
  Listenable::dispose();
}

}  // namespace trevix
