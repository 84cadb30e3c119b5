#pragma once

// Checks that managed folders stay inside their root once symbolic links are resolved. It reports
// the state at the moment of its queries; a folder can change afterwards.

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

namespace trevix {

class RivuCanonicalPathVerifier {
 public:
  // Each candidate must be the root or below it, and so must its nearest existing folder after
  // links are resolved. Throws managed_root_unavailable or path_outside_managed_root.
  QCoro::Task<void> requireManagedDirectories(std::vector<std::string> candidates,
                                              std::string managedRoot) const;

  // The candidate itself when it is an existing folder, else its nearest existing ancestor inside
  // the root. Throws managed_root_unavailable or managed_path_ancestor_unavailable.
  QCoro::Task<std::string> nearestExistingDirectory(std::string candidate,
                                                    std::string managedRoot) const;
};

}  // namespace trevix
