/*
 * Stands between the update engine and the service: it passes on the engine's questions and
 * phases, and keeps what the engine must hear back later. A question the service does not answer
 * at once is held as a reply until a command resumes it. Calls that bring a reply or an
 * acknowledgement are handled in a posted task, while plain progress is reported directly. At most
 * one found question, one ready question and one cancellation each for check and download are held
 * at a time.
 */
#include "updates/trevix_rivu_update_user_driver.h"

#include "base/async/post.h"

#include <utility>

namespace trevix {

namespace {

// A held reply reaches the engine after the command that resumed it has returned.
void replyLater(TrevixRivuUpdateUserDriver::ChoiceReply reply, UpdateChoice choice) {
  post([reply = std::move(reply), choice] { reply(choice); });
}

}  // namespace

std::shared_ptr<TrevixRivuUpdateUserDriver> TrevixRivuUpdateUserDriver::create() {
  // Shared ownership is required because later() calls shared_from_this().
  return std::shared_ptr<TrevixRivuUpdateUserDriver>(new TrevixRivuUpdateUserDriver());
}

bool TrevixRivuUpdateUserDriver::resumeFoundUpdate(UpdateChoice choice) {
  // Emptying the slot as the reply is taken means each question is answered at most once. A false
  // result tells the caller that nothing was waiting, which is how its commands choose their next
  // step.
  ChoiceReply reply = std::exchange(m_foundUpdateContinuation, nullptr);
  if (!reply) return false;
  replyLater(std::move(reply), choice);
  return true;
}

bool TrevixRivuUpdateUserDriver::resumeReadyUpdate(UpdateChoice choice) {
  ChoiceReply reply = std::exchange(m_readyUpdateContinuation, nullptr);
  if (!reply) return false;
  replyLater(std::move(reply), choice);
  return true;
}

// Cancels one operation per call, the download before the check. The slot is emptied before the
// cancellation runs, so a call back into the driver cannot run it twice.
bool TrevixRivuUpdateUserDriver::cancelActiveOperation() {
  if (Cancellation cancel = std::exchange(m_downloadCancellation, nullptr)) {
    cancel();
    return true;
  }
  if (Cancellation cancel = std::exchange(m_checkCancellation, nullptr)) {
    cancel();
    return true;
  }
  return false;
}

// Settles everything held before cutting the link to the service. The posted replies own their
// functions, so clearing the callbacks does not stop them, but the engine's later phases go
// nowhere.
void TrevixRivuUpdateUserDriver::detach() {
  cancelActiveOperation();
  resumeFoundUpdate(UpdateChoice::dismiss);
  resumeReadyUpdate(UpdateChoice::skip);
  choiceForFoundUpdate = nullptr;
  choiceForReadyUpdate = nullptr;
  onPhase = nullptr;
  onDismiss = nullptr;
}

void TrevixRivuUpdateUserDriver::reportPhase(const std::string& phase,
                                             std::optional<std::string> failure) {
  if (onPhase) onPhase(phase, failure);
}

void TrevixRivuUpdateUserDriver::later(std::function<void(TrevixRivuUpdateUserDriver&)> work) {
  // The task owns a reference to the driver, so the driver stays alive until the work has run even
  // if the service has let go of it.
  post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void TrevixRivuUpdateUserDriver::showUpdatePermissionRequest(PermissionReply reply) {
  later([reply = std::move(reply)](TrevixRivuUpdateUserDriver& self) {
    self.reportPhase("failed", kPermissionRequested);
    // Both permissions are declined, and the request itself is reported as a failure.
    reply(false, false);
  });
}

void TrevixRivuUpdateUserDriver::showUserInitiatedUpdateCheck(Cancellation cancellation) {
  m_checkCancellation = std::move(cancellation);
  reportPhase("checking");
}

void TrevixRivuUpdateUserDriver::showUpdateFound(UpdateItem item, UpdateStage stage,
                                                 ChoiceReply reply) {
  later([item = std::move(item), stage,
         reply = std::move(reply)](TrevixRivuUpdateUserDriver& self) mutable {
    // The check is over once an offer arrives, so a later cancel must not reach for it.
    self.m_checkCancellation = nullptr;
    if (self.choiceForFoundUpdate) {
      if (const std::optional<UpdateChoice> choice = self.choiceForFoundUpdate(item, stage)) {
        // Answered directly, without replyLater(), since this already runs in a posted task and
        // not inside a command.
        reply(*choice);
        return;
      }
    }
    // Held; an earlier question held here is dismissed first.
    self.resumeFoundUpdate(UpdateChoice::dismiss);
    // Stored after the old reply was taken out; the other way round, the new question would be the
    // one dismissed.
    self.m_foundUpdateContinuation = std::move(reply);
  });
}

void TrevixRivuUpdateUserDriver::showUpdateReleaseNotes(const std::string&) {}

void TrevixRivuUpdateUserDriver::showUpdateReleaseNotesFailedToDownload(const std::string& error) {
  reportPhase("failed", error);
}

void TrevixRivuUpdateUserDriver::showUpdateNotFound(const std::string&,
                                                    Acknowledgement acknowledgement) {
  later([acknowledgement = std::move(acknowledgement)](TrevixRivuUpdateUserDriver& self) {
    self.m_checkCancellation = nullptr;
    // The service clears its item and intent on "idle", and this happens before the engine is told
    // it may go on.
    self.reportPhase("idle");
    acknowledgement();
  });
}

void TrevixRivuUpdateUserDriver::showUpdaterError(const std::string& error,
                                                  Acknowledgement acknowledgement) {
  later([error, acknowledgement = std::move(acknowledgement)](TrevixRivuUpdateUserDriver& self) {
    // An error can end either operation, so both cancellations are dropped before the failure is
    // reported.
    self.m_checkCancellation = nullptr;
    self.m_downloadCancellation = nullptr;
    self.reportPhase("failed", error);
    acknowledgement();
  });
}

void TrevixRivuUpdateUserDriver::showDownloadInitiated(Cancellation cancellation) {
  // From here cancelActiveOperation() stops the download, not the check that led to it.
  m_checkCancellation = nullptr;
  m_downloadCancellation = std::move(cancellation);
  reportPhase("downloading");
}

void TrevixRivuUpdateUserDriver::showDownloadDidReceiveExpectedContentLength(std::uint64_t) {}

// Byte counts are not passed on; the service learns of a download by its phase alone.
void TrevixRivuUpdateUserDriver::showDownloadDidReceiveData(std::uint64_t) {}

void TrevixRivuUpdateUserDriver::showDownloadDidStartExtractingUpdate() {
  // Once extraction starts there is nothing left for cancelActiveOperation() to cancel.
  m_downloadCancellation = nullptr;
  reportPhase("extracting");
}

void TrevixRivuUpdateUserDriver::showExtractionReceivedProgress(double) {}

void TrevixRivuUpdateUserDriver::showReadyToInstallAndRelaunch(ChoiceReply reply) {
  later([reply = std::move(reply)](TrevixRivuUpdateUserDriver& self) mutable {
    // Reported before the service is asked, because its answer may set a later phase such as
    // "deferred", which this report would otherwise overwrite.
    self.reportPhase("readyToInstall");
    if (self.choiceForReadyUpdate) {
      if (const std::optional<UpdateChoice> choice = self.choiceForReadyUpdate()) {
        reply(*choice);
        return;
      }
    }
    // An older ready question is skipped, whereas an older found question is dismissed. It has to
    // be resumed before the new reply takes its slot.
    self.resumeReadyUpdate(UpdateChoice::skip);
    self.m_readyUpdateContinuation = std::move(reply);
  });
}

void TrevixRivuUpdateUserDriver::showInstallingUpdate(bool, std::function<void()>) {
  reportPhase("installing");
}

void TrevixRivuUpdateUserDriver::showUpdateInstalledAndRelaunched(bool,
                                                                  Acknowledgement acknowledgement) {
  later([acknowledgement = std::move(acknowledgement)](TrevixRivuUpdateUserDriver& self) {
    self.reportPhase("relaunching");
    acknowledgement();
  });
}

// Drops the cancellations and has the service resend its status. The phase is left unchanged, and
// held questions stay held.
void TrevixRivuUpdateUserDriver::dismissUpdateInstallation() {
  m_checkCancellation = nullptr;
  m_downloadCancellation = nullptr;
  if (onDismiss) onDismiss();
}

void TrevixRivuUpdateUserDriver::showUpdateInFocus() {
  // Not a lasting phase: the service answers it by sending its status again.
  reportPhase("focus");
}

}  // namespace trevix
