/*
 * Defines the states of a change and the texts they are stored under. The enum gives the values,
 * the EnumNames specialization supplies one text per value, and fromPersistedValue goes back from
 * a stored Value to the enum.
 */
#pragma once

#include "base/enum_names.h"

namespace trevix {

// Cancelling has no state of its own: the decoder turns "cancelled" and "canceled" into errors.
enum class RivuMainChatChangeStatus {
  idle,
  queued,
  waitingForHost,
  claimed,
  active,
  working,
  checkpointing,
  validating,
  previewing,
  review,
  mergeAuthorized,
  mergeQueued,
  localIntegrationAuthorized,
  integrating,
  discardQueued,
  discarding,
  completed,
  discarded,
  errors,
};

template <>
struct EnumNames<RivuMainChatChangeStatus> {
  static constexpr std::string_view type = "RivuMainChatChangeStatus";
  // The texts stand in the order of the enumerators, from idle at 0 to errors at 18, so a new
  // state needs its text at the same position and a larger size. Raising 19 without adding a text
  // still compiles and leaves an empty name at the end.
  static constexpr std::array<std::string_view, 19> names = {"idle",
                                                             "queued",
                                                             "waitingForHost",
                                                             "claimed",
                                                             "active",
                                                             "working",
                                                             "checkpointing",
                                                             "validating",
                                                             "previewing",
                                                             "review",
                                                             "mergeAuthorized",
                                                             "mergeQueued",
                                                             "localIntegrationAuthorized",
                                                             "integrating",
                                                             "discardQueued",
                                                             "discarding",
                                                             "completed",
                                                             "discarded",
                                                             "errors"};
};

// Any value: its text form is lower-cased and stripped to letters and digits, so "waiting_for_host"
// and "Waiting For Host" both match; legacy words are mapped; anything else is idle.
template <>
RivuMainChatChangeStatus fromPersistedValue<RivuMainChatChangeStatus>(const Value& value);

}  // namespace trevix
