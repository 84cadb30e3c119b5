/*
 * Gives failures their readable text: displayText rethrows the stored exception and lets the first
 * matching handler choose the wording, so a missing ticket reads "FormatException: ticket is
 * required."
 */
#include "agents/turns/display_errors.h"

#include "gateway/core/gateway_exception.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

DisplayStateError::DisplayStateError(std::string message)
    : Error("bad_state", std::move(message)) {}

DisplayFormatError::DisplayFormatError(std::string message, std::exception_ptr cause)
    : Error("format", std::move(message), std::move(cause)) {}

std::string displayText(const std::exception_ptr& error) {
  // std::rethrow_exception must not be given a null pointer, so that case is answered first.
  if (!error) return "Unknown error";
  try {
    // The handlers go from specific to general: were Error caught first, both display errors would
    // lose their prefix.
    std::rethrow_exception(error);
  } catch (const DisplayStateError& e) {
    return "Bad state: " + e.message();
  } catch (const DisplayFormatError& e) {
    return "FormatException: " + e.message();
  } catch (const GatewayException& e) {
    return e.toString();
  } catch (const RivuPlatformFoundationException& e) {
    return e.toString();
  } catch (const RivuSourceReadinessException& e) {
    return e.toString();
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace trevix
