#pragma once

// Creations are chained: a new one waits for the previous creation and a running stop, so the
// link function never runs twice at once; a stop never starts while busy. A refresh asked during
// a plain creation runs after it; a plain creation asked during a refresh joins the refresh.
//
// Lifetime: held by std::shared_ptr (make) by the view that provides it, which disposes it.
// Its work holds only a weak pointer; creations and stops still running after dispose finish
// without notifying. Runs on the UI event loop.

#include "base/async/stream.h"
#include "preview/screens/preview_link_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace trevix {

class PreviewLinkProviderImpl final : public PreviewLinkProvider,
                                      public std::enable_shared_from_this<PreviewLinkProviderImpl> {
 public:
  using LinkFunction = std::function<QCoro::Task<std::string>()>;
  using StopFunction = std::function<QCoro::Task<void>()>;

  static std::shared_ptr<PreviewLinkProviderImpl> make(
      LinkFunction link, std::optional<Stream<std::string>> progress = std::nullopt,
      StopFunction stopLink = {});
  ~PreviewLinkProviderImpl() override;

  bool busy() const override { return m_busy; }
  bool failed() const override { return m_failed; }
  const std::optional<std::string>& link() const override { return m_link; }
  const std::optional<std::string>& phase() const override { return m_phase; }
  const std::optional<std::string>& failureMessage() const override { return m_failureMessage; }

  Future<std::optional<std::string>> create(bool refresh = false) override;
  Future<void> stop() override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

 private:
  PreviewLinkProviderImpl(LinkFunction link, StopFunction stopLink);

  void begin();
  void announce();
  static QCoro::Task<void> createAfter(std::weak_ptr<PreviewLinkProviderImpl> weak,
                                       Future<std::optional<std::string>> previous,
                                       Completer<std::optional<std::string>> done);
  static QCoro::Task<void> stopCurrent(std::weak_ptr<PreviewLinkProviderImpl> weak,
                                       Completer<void> done);

  LinkFunction m_linkFunction;
  StopFunction m_stopLink;
  StreamSubscription m_progress;
  bool m_busy = false;
  bool m_failed = false;
  std::optional<std::string> m_link;
  std::optional<std::string> m_phase;
  std::optional<std::string> m_failureMessage;
  Future<std::optional<std::string>> m_creation;
  bool m_creationIsRefresh = false;
  Future<void> m_stopping;
  bool m_disposed = false;
};

}  // namespace trevix
