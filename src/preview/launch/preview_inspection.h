#pragma once

// The preview's developer inspection commands of one account, answered through the engine's
// workspace settings hook: open the selected project's Preview in a local window and say what
// happened (the phases, the classified issue, whether it was reported to the project's
// conversation), and show the preview dismiss hint.
//
// Lifetime: held by std::shared_ptr by the account's inspection service through its handlers,
// which hold it weakly; a command in flight keeps it until it ends. It owns nothing and reads the
// account through its access each time. Runs on the engine's event loop.

#include "base/value.h"
#include "shell/inspection/account_inspection.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace trevix {

class PreviewInspectionAccess;

class PreviewInspection : public std::enable_shared_from_this<PreviewInspection> {
 public:
  // `showHint` shows the dismiss hint in the account's view tree when it should (it ends once
  // the hint was answered); none shows nothing.
  explicit PreviewInspection(std::shared_ptr<PreviewInspectionAccess> access,
                             std::function<QCoro::Task<void>()> showHint = {});

  // "openSelectedProjectPreview" and "previewHint".
  InspectionCommands handlers();

  // Fails with a state error, before anything opens, without exactly one selected project or
  // without the account's local Open Preview action; a failed launch is an answer.
  QCoro::Task<Value> openSelectedProjectPreview();
  // Asks for the dismiss hint and answers at once, without waiting for the user's choice.
  QCoro::Task<Value> previewHint();

 private:
  std::shared_ptr<PreviewInspectionAccess> m_access;
  std::function<QCoro::Task<void>()> m_showHint;
};

}  // namespace trevix
