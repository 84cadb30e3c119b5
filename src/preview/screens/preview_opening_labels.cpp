/*
 * Turns opening phase words and exceptions into what the loading views show. Both functions are
 * pure and have a fallback for input they do not recognise.
 */
#include "preview/screens/preview_opening_labels.h"

#include "base/error.h"

#include <array>
#include <exception>
#include <utility>

namespace trevix {

PreviewLoadingString PreviewOpeningLabels::label(std::optional<std::string_view> phase) {
  using L = PreviewLoadingString;
  // Words must match exactly, including case. Several may share one text: "configuringSurface"
  // reads as loadingPage.
  static constexpr std::array<std::pair<std::string_view, L>, 10> kLabels{{
      {"waitingForHost", L::waitingForHost},
      {"preparingWorkspace", L::preparingWorkspace},
      {"preparingRuntime", L::preparingRuntime},
      {"startingRuntime", L::buildingApp},
      {"waitingForApp", L::waitingForApp},
      {"connectingRelay", L::connectingRelay},
      {"ready", L::connectingDevice},
      {"connectingDevice", L::connectingDevice},
      {"loadingPage", L::loadingPage},
      {"configuringSurface", L::loadingPage},
  }};
  if (phase) {
    for (const auto& [word, text] : kLabels) {
      if (word == *phase) return text;
    }
  }
  return L::checkingConnection;
}

std::string previewErrorText(const std::exception_ptr& error) {
  // Rethrowing a null pointer is not allowed, so no error gives an empty text.
  if (!error) return {};
  try {
    // An exception_ptr reveals its type only by being rethrown; Error is tried first so that its
    // own message is used.
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace trevix
