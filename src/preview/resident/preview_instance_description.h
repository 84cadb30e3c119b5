#pragma once

// The native window service's account of one resident preview window, as its channel answers
// and its events carry it. Keys the native side sends that this record does not keep are ignored.

#include "base/value_fwd.h"
#include "shell/preview_entry/preview_instance_identity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

struct PreviewInstanceDescription {
  static constexpr const char* kIdentityMissing = "Preview description identity is missing.";

  PreviewInstanceIdentity identity;
  std::int64_t revision = 0;
  bool configured = false;
  bool ready = false;
  bool visible = false;
  std::int64_t sourceVersion = 0;
  std::int64_t sourceGeneration = 0;
  std::optional<std::string> engineId{};
  std::optional<std::int64_t> windowNumber{};
  std::optional<std::string> boundaryKey{};
  std::optional<std::string> isolateId{};
  std::optional<std::int64_t> appPid{};
  std::optional<std::string> state{};
  std::optional<double> windowWidth{};
  std::optional<double> windowHeight{};
  std::optional<bool> transparent{};
  std::optional<bool> borderless{};
  std::optional<bool> movable{};
  std::optional<std::string> presentation{};
  std::optional<double> createToConfigureMilliseconds{};
  std::optional<double> configureToReadyMilliseconds{};
  std::optional<double> readyToShowMilliseconds{};
  std::optional<std::string> failure{};

  // The seven kept keys always, then each optional one that has a value, in the table's order.
  Value toMap() const;
  // The identity map is required (PreviewRecordFormatError kIdentityMissing); a present value of
  // the wrong kind fails; any number reads as a real where the record keeps one.
  static PreviewInstanceDescription fromMap(const Value& map);
};

}  // namespace trevix
