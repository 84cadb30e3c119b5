/*
 * Rethrows a stored exception to match its type: the two foundation exceptions give their own
 * message(), anything else is described as text, and a null pointer gives an empty string.
 */
#include "projects/catalog/project_creation_result.h"

#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

std::string projectFailureMessage(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& e) {
    return e.message();
  } catch (const RivuPlatformFoundationException& e) {
    return e.message();
  } catch (...) {
    return describeException(error);
  }
}

}  // namespace trevix
