// The run scheduler's care for what changes under claims it could not make: a host whose
// published capabilities change may now meet a precondition the backend refused before.

#include "agents/runs/foundation_run_scheduler.h"

namespace trevix {

void FoundationRunScheduler::acceptPublishedCapabilities(const std::string& fingerprint) {
  if (m_acceptedCapabilityFingerprint == fingerprint) return;
  if (!m_acceptedCapabilityFingerprint) {
    // Blocks from before any capabilities were published were judged against none.
    m_blockedRunSignals.clear();
  } else {
    for (const std::string& runId : m_preconditionRefusedRuns) m_blockedRunSignals.erase(runId);
  }
  m_acceptedCapabilityFingerprint = fingerprint;
  m_preconditionRefusedRuns.clear();
  schedule();
}

}  // namespace trevix
