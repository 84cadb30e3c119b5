#pragma once

// A web preview that runs inside the project's integrated main checkout, which must already be
// at the run's revision. The build-output folders the web build writes (".dart_tool", "build",
// "node_modules" of the top level and of the surface root) move into the run's folder
// ("build-cache/repository/<name>", "build-cache/projects/<root>/<name>") behind symbolic
// links that git is told to ignore, and the tracked files the toolkit's tools rewrite (the
// generated inputs) are saved so that they can be put back byte for byte.
//
// Lifetime: stateless; the commands must outlive every call, which its caller awaits. Runs on
// the main loop.

#include "preview/web/web_runtime_commands.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <string>
#include <vector>

namespace trevix {

struct RuntimeAdapterContext;

// Absolute file path → the file's bytes.
using WebGeneratedInputs = std::map<std::string, std::string>;

class WebRuntimeMainSource {
 public:
  explicit WebRuntimeMainSource(const WebRuntimeCommands& commands);

  // The candidate generated inputs, relative to the surface root, in the order they are saved.
  static const std::vector<std::string>& generatedInputCandidates();
  // The line of ".git/info/exclude" that hides one relocated folder: "/" + rel + "/" + name,
  // with git's pattern characters and spaces escaped.
  static std::string exclusionPattern(const std::string& relativeRoot, const std::string& name);

  // Verifies the checkout's revision ("main_preview_revision_mismatch" before anything is
  // touched) and relocates its build outputs; running it again moves nothing.
  QCoro::Task<void> prepare(RuntimeAdapterContext context, WebRuntimeStopSignal stop) const;
  // Drops a browser build recorded under the folder's old path, so that the tool builds afresh.
  static void prepareRelocatedAppOutputs(const std::string& root);
  QCoro::Task<WebGeneratedInputs> generatedInputs(RuntimeAdapterContext context,
                                                  WebRuntimeStopSignal stop) const;
  // Writes only the files whose bytes differ from the saved ones.
  static void restoreGeneratedInputs(const WebGeneratedInputs& inputs);

 private:
  QCoro::Task<void> relocate(std::string topLevel, std::string folder, std::string relativeRoot,
                             std::string runtimeDirectory, std::string excludeFile,
                             WebRuntimeStopSignal stop) const;

  const WebRuntimeCommands& m_commands;
};

}  // namespace trevix
