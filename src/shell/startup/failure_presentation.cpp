#include "shell/startup/failure_presentation.h"

#include "shell/texts/user_texts.h"

namespace trevix {

FailureView FailurePresentation::errorView() {
  return FailureView{localized(FailureString::unknown), ++m_lastKey};
}

}  // namespace trevix
