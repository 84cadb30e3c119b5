/*
 * Builds failure views whose key comes from a counter raised before each use, so the first is 1.
 */
#include "shell/startup/failure_presentation.h"

#include "shell/texts/user_texts.h"

namespace trevix {

FailureView FailurePresentation::errorView() {
  return FailureView{
      .message = localized(FailureString::unknown), .key = ++m_lastKey, .detail = {}};
}

FailureView FailurePresentation::startupFailureView(const std::exception_ptr& failure) {
  FailureView view = errorView();
  if (!failure) return view;
  try {
    // Rethrowing reveals the type; anything but a std::exception leaves the detail empty.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    view.detail = e.what();
  } catch (...) {
  }
  return view;
}

}  // namespace trevix
