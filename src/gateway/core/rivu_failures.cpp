/*
 * Sorts and wraps errors held as exception pointers by throwing them again and letting the catch
 * clauses, tried in order, pick the answer. classify gives a failure class and describe a text;
 * atBoundary takes its message from describe. None of them keeps state between calls.
 */
#include "gateway/core/rivu_failures.h"

#include "backend/api/backend_error.h"
#include "base/async/timeout.h"
#include "gateway/core/gateway_exception.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

RivuFailure RivuFailures::classify(const std::exception_ptr& error) {
  if (!error) return RivuFailure::unknown;
  try {
    std::rethrow_exception(error);
  } catch (const GatewayException& e) {
    // The call is virtual, so a subclass that overrides failure() chooses its own class instead of
    // the one its code gives.
    return e.failure();
  } catch (const RivuPlatformFoundationException& e) {
    return fromCode(e.code());
  } catch (RivuFailure failure) {
    return failure;
  } catch (const BackendError& e) {
    return fromCode(e.code());
  } catch (const TimedOut&) {
    return RivuFailure::timedOut;
  } catch (...) {
    return RivuFailure::unknown;
  }
}

std::exception_ptr RivuFailures::atBoundary(const std::exception_ptr& error,
                                            std::string operation) {
  std::string code = "unknown";
  try {
    // With a null error nothing is thrown: the code stays "unknown", the message becomes "unknown
    // error" and the cause is null.
    if (error) std::rethrow_exception(error);
  } catch (const RivuFoundationException&) {
    return error;
  } catch (const BackendError& e) {
    code = e.code();
  } catch (const TimedOut&) {
    code = "deadline-exceeded";
  } catch (...) {
  }
  return std::make_exception_ptr(
      RivuFoundationException(std::move(code), std::move(operation), describe(error), error));
}

std::string RivuFailures::describe(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const GatewayException& e) {
    return e.toString();
  } catch (const RivuPlatformFoundationException& e) {
    return e.toString();
  } catch (RivuFailure failure) {
    return enumDebugText(failure);
  } catch (...) {
    return describeException(error);
  }
}

}  // namespace trevix
