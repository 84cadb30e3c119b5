/*
 * Offers the dismiss hint and turns the user's choice into an action. showIfNeeded checks the
 * saved preference, puts a completer in m_answer and waits on it; answer, dismiss or the
 * destructor completes it. The waiting coroutine then asks for the close, saves the suppression or
 * does nothing, and a failed save can open the notice.
 */
#include "preview/views/preview_dismiss_hint_sheet.h"

#include "base/log.h"
#include "preview/screens/preview_dismiss_hint.h"
#include "preview/screens/preview_screen_metrics.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <exception>
#include <utility>

namespace trevix {

PreviewDismissHintSheet::PreviewDismissHintSheet(Sources sources, QObject* parent)
    : QObject(parent), m_sources(std::move(sources)) {}

PreviewDismissHintSheet::~PreviewDismissHintSheet() {
  // A hint in flight ends with no answer.
  if (const auto answer = std::exchange(m_answer, nullptr)) answer->tryComplete(std::string());
}

QVariantMap PreviewDismissHintSheet::labels() const {
  const auto text = [this](const StringValue& value) {
    return m_sources.resolver ? QString::fromStdString(value.resolve(*m_sources.resolver))
                              : QString();
  };
  return {{QStringLiteral("title"), text(localized(ModalString::previewDismissHintTitle))},
          {QStringLiteral("description"),
           text(localized(ModalString::previewDismissHintDescription))},
          {QStringLiteral("never"), text(localized(ModalString::previewDismissHintNeverShowAgain))},
          {QStringLiteral("remind"), text(localized(ModalString::previewDismissHintRemindNextTime))},
          {QStringLiteral("close"), text(localized(PreviewString::exitConfirm))},
          {QStringLiteral("continue"), text(localized(PreviewString::continuePreview))},
          {QStringLiteral("noticeTitle"), text(localized(ModalString::previewReminderSaveFailed))},
          {QStringLiteral("noticeDescription"),
           text(localized(ModalString::previewReminderSaveFailedDescription))}};
}

double PreviewDismissHintSheet::iconSize() {
  return PreviewScreenMetrics::kHintIconSize;
}

QCoro::Task<void> PreviewDismissHintSheet::showIfNeeded(QPointer<PreviewDismissHintSheet> sheet,
                                                       std::function<bool()> isActive,
                                                       std::function<void()> onCloseRequested) {
  // Run again after each wait, because the sheet may be deleted or its showing ended meanwhile.
  // The guarded pointer is tested before isActive.
  const auto active = [&sheet, &isActive] { return sheet && (!isActive || isActive()); };
  if (!active() || sheet->m_answer || !sheet->m_sources.clock) co_return;
  const PreviewDismissHint hint(sheet->m_sources.preferences, *sheet->m_sources.clock);
  if (co_await hint.isSuppressed()) co_return;
  // m_answer is tested again too, since another call may have opened the sheet during the lookup.
  if (!active() || sheet->m_answer) co_return;

  const auto answer = std::make_shared<Completer<std::string>>();
  sheet->m_answer = answer;
  sheet->m_offersClose = static_cast<bool>(onCloseRequested);
  Q_EMIT sheet->changed();
  // A failed wait leaves this empty, which matches neither choice below and so ends like a
  // dismissal.
  std::string chosen;
  try {
    chosen = co_await answer->future();
  } catch (...) {
  }
  if (!active()) co_return;
  if (chosen == "close") {
    if (onCloseRequested) onCloseRequested();
    co_return;
  }
  if (chosen != "suppress") co_return;

  std::exception_ptr failure;
  try {
    co_await hint.suppress();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !sheet) co_return;
  // The failure is logged even if the showing has ended, while the notice needs it still active.
  if (DebugLog* log = sheet->m_sources.log) {
    log->failure("Could not save the Preview reminder preference.", failure,
                 "trevix.rivu.preview");
  }
  if (!active()) co_return;
  sheet->m_noticeOpen = true;
  Q_EMIT sheet->changed();
}

void PreviewDismissHintSheet::answer(const QString& choice) {
  // Taken out first, so a second answer finds nothing and the completer is already gone from
  // m_answer when changed is emitted. Completing comes last, as it may resume showIfNeeded and
  // lead to the exit request.
  const auto answer = std::exchange(m_answer, nullptr);
  if (!answer) return;
  Q_EMIT changed();
  answer->tryComplete(choice.toStdString());
}

void PreviewDismissHintSheet::closeNotice() {
  if (!m_noticeOpen) return;
  m_noticeOpen = false;
  Q_EMIT changed();
}

void PreviewDismissHintSheet::dismiss() {
  closeNotice();
  // The empty choice saves nothing and asks for no close.
  answer(QString());
}

}  // namespace trevix
