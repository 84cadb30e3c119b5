/*
 * Carries a preview failure, with its optional code and details, to the channel reply, where a
 * captured exception is sorted by type.
 */
#include "resident/resident_preview_error.h"

#include "base/channels/channel_error.h"

#include <utility>

namespace trevix {

// The base is initialised first, so it reads `code` before the move empties it. The member stays
// nullopt without a code, which lets the fallback apply later.
ResidentPreviewError::ResidentPreviewError(std::string message, std::optional<std::string> code,
                                           Value details)
    : Error(code.value_or(std::string()), std::move(message)),
      m_channelCode(std::move(code)),
      m_details(std::move(details)) {}

ChannelError residentChannelError(const std::exception_ptr& error,
                                  const std::string& fallbackCode) {
  try {
    // `error` must hold an exception; rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const ResidentPreviewError& e) {
    return ChannelError(e.channelCode().value_or(fallbackCode), e.message(), e.details());
  } catch (const ChannelError& e) {
    return e;
  } catch (const std::exception& e) {
    return ChannelError(fallbackCode, e.what());
  } catch (...) {
    return ChannelError(fallbackCode, "The resident preview command failed.");
  }
}

}  // namespace trevix
