#pragma once

// The sketch family of the foundation gateway: a design agent's turn reserves a new sketch in the
// project's Sketches conversation, or saves a complete canvas for the sketch its turn targets.
// Each is one transaction that first proves the turn still owns its conversation; the refusals'
// sentences ride as the cause of an "unknown" failure under the operation's label. See
// RivuFoundationFamily for its lifetime; the hosts family must outlive it.

#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/foundation/foundation_family.h"
#include "models/rivu_sketch.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class RivuFoundationHosts;

class RivuFoundationSketches : public RivuFoundationFamily {
 public:
  static constexpr std::string_view kReserveSketchOperation = "reserve-conversation-sketch";
  static constexpr std::string_view kUpdateSketchOperation = "update-conversation-sketch";

  RivuFoundationSketches(std::shared_ptr<Backend> backend, Clock& clock,
                         std::shared_ptr<RivuReadTelemetry> telemetry, RivuFoundationHosts& hosts);

  QCoro::Task<RivuSketch> reserveConversationSketch(RivuProjectConversationTurnLease lease,
                                                    std::string name);
  QCoro::Task<RivuSketch> updateConversationSketch(Value canvas, std::string expectedRevision,
                                                   RivuProjectConversationTurnLease lease);

 private:
  RivuFoundationHosts& m_hosts;
};

}  // namespace trevix
