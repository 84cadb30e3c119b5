#pragma once

// The update engine's user driver: it shows nothing. Each step of an update session becomes a
// phase report to the update service; the engine's cancellation handles are kept; the engine's
// two questions (a found update, an update ready to install) are answered at once from the
// service's decision, or held as one-shot continuations that a later command of the library
// resumes.
//
// Lifetime: owned by the update service and held by its engine, by std::shared_ptr; the bound
// callbacks hold the service weakly. A call handled later keeps the driver until it has replied.
// Runs on the GUI thread's event loop; a held question's reply reaches the engine on a later turn.

#include "updates/update_item.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class TrevixRivuUpdateUserDriver : public std::enable_shared_from_this<TrevixRivuUpdateUserDriver> {
 public:
  using ChoiceReply = std::function<void(UpdateChoice)>;
  using Acknowledgement = std::function<void()>;
  using Cancellation = std::function<void()>;
  // Whether automatic checks are allowed, and whether the system profile is sent.
  using PermissionReply = std::function<void(bool automaticChecks, bool sendSystemProfile)>;

  static constexpr const char* kPermissionRequested =
      "The update engine requested update permission despite the program's explicit update "
      "configuration.";

  static std::shared_ptr<TrevixRivuUpdateUserDriver> create();

  // Bound by the service; no choice holds the question.
  std::function<std::optional<UpdateChoice>(const UpdateItem&, UpdateStage)> choiceForFoundUpdate;
  std::function<std::optional<UpdateChoice>()> choiceForReadyUpdate;
  std::function<void(const std::string& phase, const std::optional<std::string>& failure)> onPhase;
  std::function<void()> onDismiss;

  // The service's operations. Each resume answers a held question once.
  bool resumeFoundUpdate(UpdateChoice choice);
  bool resumeReadyUpdate(UpdateChoice choice);
  // The download's handle when one is kept, else the check's; at most one is called.
  bool cancelActiveOperation();
  void detach();
  bool holdsFoundUpdate() const { return static_cast<bool>(m_foundUpdateContinuation); }
  bool holdsReadyUpdate() const { return static_cast<bool>(m_readyUpdateContinuation); }

  // The engine's calls.
  void showUpdatePermissionRequest(PermissionReply reply);
  void showUserInitiatedUpdateCheck(Cancellation cancellation);
  void showUpdateFound(UpdateItem item, UpdateStage stage, ChoiceReply reply);
  void showUpdateReleaseNotes(const std::string& notes);
  void showUpdateReleaseNotesFailedToDownload(const std::string& error);
  void showUpdateNotFound(const std::string& error, Acknowledgement acknowledgement);
  void showUpdaterError(const std::string& error, Acknowledgement acknowledgement);
  void showDownloadInitiated(Cancellation cancellation);
  void showDownloadDidReceiveExpectedContentLength(std::uint64_t length);
  void showDownloadDidReceiveData(std::uint64_t length);
  void showDownloadDidStartExtractingUpdate();
  void showExtractionReceivedProgress(double fraction);
  void showReadyToInstallAndRelaunch(ChoiceReply reply);
  void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminating);
  void showUpdateInstalledAndRelaunched(bool relaunched, Acknowledgement acknowledgement);
  void dismissUpdateInstallation();
  void showUpdateInFocus();

 private:
  TrevixRivuUpdateUserDriver() = default;

  void reportPhase(const std::string& phase, std::optional<std::string> failure = std::nullopt);
  // Runs `work` on the loop's next turn, keeping the driver until it ran.
  void later(std::function<void(TrevixRivuUpdateUserDriver&)> work);

  Cancellation m_checkCancellation;
  Cancellation m_downloadCancellation;
  ChoiceReply m_foundUpdateContinuation;
  ChoiceReply m_readyUpdateContinuation;
};

}  // namespace trevix
