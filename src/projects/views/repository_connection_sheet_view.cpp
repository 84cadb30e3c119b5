/*
 * Adapts the connection sheet's state to strings and flags that QML can bind to, and its actions
 * to launched coroutines. The getters keep no copy: they read the state or a localized string
 * whenever asked, and one listener turns state notifications into changed(). Actions start only
 * while the state is idle. Choosing a folder and submitting both bring back an optional result,
 * which finish() stores before asking the sheet to close.
 */
#include "repository_connection_sheet_view.h"

#include "base/async/launch.h"
#include "projects/connection/repository_connection_sheet.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QPointer>

#include <utility>

namespace trevix {

RepositoryConnectionSheetView::RepositoryConnectionSheetView(
    std::shared_ptr<RepositoryConnectionSheetState> state,
    std::shared_ptr<const StringResolver> resolver, QObject* parent)
    : QObject(parent), m_state(std::move(state)), m_resolver(std::move(resolver)) {
  m_listener = m_state->addListener([this] { Q_EMIT changed(); });
}

RepositoryConnectionSheetView::~RepositoryConnectionSheetView() {
  // The listener captures a bare `this`, and the state is shared and may outlive the view, so a
  // listener left registered would emit on a destroyed object.
  m_state->removeListener(m_listener);
}

QString RepositoryConnectionSheetView::resolved(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

QString RepositoryConnectionSheetView::title() const {
  return resolved(m_state->title());
}

QString RepositoryConnectionSheetView::description() const {
  return resolved(localized(FoundationString::localRepositoryDescription));
}

QString RepositoryConnectionSheetView::fieldLabel() const {
  return resolved(localized(FoundationString::repositoryFolder));
}

QString RepositoryConnectionSheetView::fieldHint() const {
  return resolved(localized(FoundationString::repositoryFolderHint));
}

QString RepositoryConnectionSheetView::closeLabel() const {
  return resolved(localized(FoundationString::close));
}

QString RepositoryConnectionSheetView::checkoutPath() const {
  return QString::fromStdString(m_state->checkoutPath());
}

QString RepositoryConnectionSheetView::chooseLabel() const {
  return resolved(m_state->chooseLabel());
}

QString RepositoryConnectionSheetView::submitLabel() const {
  return resolved(m_state->submitLabel());
}

bool RepositoryConnectionSheetView::idle() const {
  return m_state->idle();
}

QString RepositoryConnectionSheetView::initializeWarning() const {
  return resolved(m_state->initializeWarning());
}

QString RepositoryConnectionSheetView::repositoryRootWarning() const {
  return resolved(m_state->repositoryRootWarning());
}

bool RepositoryConnectionSheetView::showsRepositoryRoot() const {
  return m_state->recommendsRepositoryRoot();
}

QString RepositoryConnectionSheetView::repositoryRootLabel() const {
  return QStringLiteral("Use repository root");
}

QString RepositoryConnectionSheetView::gitHubRepository() const {
  return resolved(m_state->gitHubRepository());
}

// An absent error gives an empty string. An error whose text resolves to nothing falls back to the
// general failure message, so a failure never shows as a blank line.
QString RepositoryConnectionSheetView::errorText() const {
  const std::optional<StringValue> text = m_state->errorText();
  if (!text) return {};
  const QString readable = resolved(*text);
  return readable.isEmpty() ? resolved(localized(FoundationString::repositoryConnectionFailed))
                            : readable;
}

void RepositoryConnectionSheetView::finish(std::optional<RivuRepositoryProjectCreation> result) {
  // No result means there is nothing to hand over: the sheet stays open and any earlier `m_result`
  // is untouched.
  if (!result) return;
  // Stored before the signal, because a directly connected handler runs inside the emit and may
  // read result() there.
  m_result = std::move(result);
  Q_EMIT closeRequested();
}

void RepositoryConnectionSheetView::chooseLocalCheckout() {
  if (!idle()) return;
  // The coroutine can outlast this view. The QPointer turns null when the view is destroyed, while
  // the shared pointer keeps the state alive until the awaited call returns.
  const QPointer<RepositoryConnectionSheetView> self(this);
  const std::shared_ptr<RepositoryConnectionSheetState> state = m_state;
  launch(
      [self, state]() -> QCoro::Task<void> {
        std::optional<RivuRepositoryProjectCreation> result = co_await state->chooseLocalCheckout();
        if (self) self->finish(std::move(result));
      },
      "choose the code folder");
}

void RepositoryConnectionSheetView::useRecommendedGitRoot() {
  if (!idle()) return;
  // This action brings no creation result to the view, so it never reaches finish() and does not
  // close the sheet.
  launch(m_state->useRecommendedGitRoot(), "use the repository root");
}

void RepositoryConnectionSheetView::submit() {
  if (!idle()) return;
  const QPointer<RepositoryConnectionSheetView> self(this);
  const std::shared_ptr<RepositoryConnectionSheetState> state = m_state;
  launch(
      [self, state]() -> QCoro::Task<void> {
        std::optional<RivuRepositoryProjectCreation> result = co_await state->submitLocal();
        // Checked after the await, since the view may have been destroyed while the coroutine was
        // suspended; the result is then dropped.
        if (self) self->finish(std::move(result));
      },
      "link the code folder");
}

}  // namespace trevix
