/*
 * Defines the phases of a run, the control actions and states, and the execution modes, each
 * paired with a table of names. Run phases have their own tolerant reader, which compares stored
 * text with those names. Renaming a phase therefore makes older stored text read as
 * `waitingForHost`, unless an alias is added to the reader.
 */
#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <string_view>

namespace trevix {

// The first enumerator has value zero, so a value-initialised phase is `waitingForHost`, the same
// as the reader's fallback.
enum class RivuRunPhase {
  waitingForHost,
  queued,
  claimed,
  planning,
  working,
  checkpointing,
  integrating,
  reviewing,
  changesRequested,
  validating,
  previewing,
  awaitingMergeAuthorization,
  publishing,
  paused,
  completed,
  failed,
  cancelled,
};

template <>
struct EnumNames<RivuRunPhase> {
  static constexpr std::string_view type = "RivuRunPhase";
  // The names stand in the order of the enumerators, one for each of the 17. Change both lists
  // together, including the array size.
  static constexpr std::array<std::string_view, 17> names = {
      "waitingForHost",   "queued",        "claimed",     "planning",
      "working",          "checkpointing", "integrating", "reviewing",
      "changesRequested", "validating",    "previewing",  "awaitingMergeAuthorization",
      "publishing",       "paused",        "completed",   "failed",
      "cancelled"};
};

// Tolerant: the text form trimmed, lower-cased and stripped of everything but ASCII letters and
// digits, legacy aliases of `awaitingMergeAuthorization` mapped, else `waitingForHost`.
template <>
RivuRunPhase fromPersistedValue<RivuRunPhase>(const Value& value);

// A paused run is not terminal, as it can still be resumed. A new final phase must be added here
// by hand, since the compiler will not point out the omission.
constexpr bool isTerminalRunPhase(RivuRunPhase phase) {
  return phase == RivuRunPhase::completed || phase == RivuRunPhase::failed ||
         phase == RivuRunPhase::cancelled;
}

// These are requests, whereas RivuRunControlState also tells a requested pause or cancel from one
// that has taken effect.
enum class RivuRunControlAction { pause, resume, cancel, removeFromQueue };

template <>
struct EnumNames<RivuRunControlAction> {
  static constexpr std::string_view type = "RivuRunControlAction";
  static constexpr std::array<std::string_view, 4> names = {"pause", "resume", "cancel",
                                                            "removeFromQueue"};
};

enum class RivuRunControlState { running, pauseRequested, paused, cancelRequested, cancelled };

template <>
struct EnumNames<RivuRunControlState> {
  static constexpr std::string_view type = "RivuRunControlState";
  static constexpr std::array<std::string_view, 5> names = {"running", "pauseRequested", "paused",
                                                            "cancelRequested", "cancelled"};
};

// A project's execution mode; read by name with default `running`.
enum class RivuExecutionMode { running, paused, stopped };

template <>
struct EnumNames<RivuExecutionMode> {
  static constexpr std::string_view type = "RivuExecutionMode";
  static constexpr std::array<std::string_view, 3> names = {"running", "paused", "stopped"};
};

}  // namespace trevix
