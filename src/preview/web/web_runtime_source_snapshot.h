#pragma once

// The exact source of one revision for a web preview that does not run in the main checkout:
// the revision's tree is extracted from the project's repository into the run's own folder
// ("source/", with ".trevix-code-source-revision" naming what it holds) and later revisions are
// synchronised into it by checksum, so that unchanged files stay untouched for a running build
// tool and the build outputs survive from one revision to the next.
//
// Lifetime: stateless; the commands and the clock must outlive every call, which its caller
// awaits. Runs on the main loop.

#include "preview/web/web_runtime_commands.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class Clock;
struct RuntimeAdapterContext;

struct WebRuntimeSourceLayout {
  // The source folder's path below the repository's top level; empty when they are one.
  std::string projectRelativePath;
  // The top level, links resolved.
  std::string repositoryDirectory;
};

class WebRuntimeSourceSnapshot {
 public:
  static constexpr const char* kSourceFolder = "source";
  static constexpr const char* kRevisionMarker = ".trevix-code-source-revision";

  WebRuntimeSourceSnapshot(const WebRuntimeCommands& commands, Clock& clock);

  // Brings "source/" to the instance's revision; a failed update leaves the previous one and
  // its marker as they were, and never leaves the staging folder behind.
  QCoro::Task<void> prepare(RuntimeAdapterContext context, WebRuntimeStopSignal stop) const;
  // The snapshot's project folder, links resolved; "web_source_snapshot_unavailable" without it.
  QCoro::Task<std::string> projectDirectory(RuntimeAdapterContext context,
                                            WebRuntimeStopSignal stop) const;
  QCoro::Task<WebRuntimeSourceLayout> resolveLayout(RuntimeAdapterContext context,
                                                    WebRuntimeStopSignal stop) const;
  // The revision's whole tree into `folder`; "web_source_snapshot_failed" with git's and tar's
  // error output.
  QCoro::Task<void> extractRevision(std::string folder, std::string repositoryDirectory,
                                    std::string revision, WebRuntimeStopSignal stop) const;

 private:
  const WebRuntimeCommands& m_commands;
  Clock& m_clock;
};

}  // namespace trevix
