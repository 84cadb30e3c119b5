#pragma once

// What a preview engine is configured with: the preview it shows, the texts it shows, the source
// it stands for, its presentation, an optional client-cache map to start from and its messages.
// The main engine's preview service writes it, the native side passes it on unchanged, and the
// preview engine's runtime reads it.

#include "base/value.h"
#include "base/value_path.h"
#include "shell/preview_entry/preview_instance_identity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// A line of text shown in the preview.
struct PreviewMessage {
  std::string author = "system";
  std::string body{};

  Value toMap() const;
  // author defaults to "system", body to "".
  static PreviewMessage fromMap(const Value& map);
  static PreviewMessage fromMap(const Value& map, const ValuePath& path);

  friend bool operator==(const PreviewMessage&, const PreviewMessage&) = default;
};

class PreviewInstanceConfiguration {
 public:
  // The only configuration format this system writes and the native side accepts.
  static constexpr std::int64_t kSourceVersion = 4;
  static constexpr const char* kIdentityUnavailable = "Preview identity is unavailable.";

  struct Fields {
    std::string projectName{};
    std::string ticketTitle{};
    std::string stateLabel{};
    std::string sourceRevision{};
    std::int64_t sourceVersion = kSourceVersion;
    std::int64_t sourceGeneration = 0;
    std::optional<std::string> presentation{};
    std::optional<Value> workspaceCache{};
    std::vector<PreviewMessage> messages{};
  };

  // The presentation is normalised here (PreviewPresentationValues).
  PreviewInstanceConfiguration(PreviewInstanceIdentity identity, Fields fields);

  const PreviewInstanceIdentity& identity() const { return m_identity; }
  const std::string& projectName() const { return m_fields.projectName; }
  const std::string& ticketTitle() const { return m_fields.ticketTitle; }
  const std::string& stateLabel() const { return m_fields.stateLabel; }
  const std::string& sourceRevision() const { return m_fields.sourceRevision; }
  std::int64_t sourceVersion() const { return m_fields.sourceVersion; }
  std::int64_t sourceGeneration() const { return m_fields.sourceGeneration; }
  // "phone" or "desktop".
  std::string presentation() const;
  bool isDesktop() const;
  const std::optional<Value>& workspaceCache() const { return m_fields.workspaceCache; }
  const std::vector<PreviewMessage>& messages() const { return m_fields.messages; }

  // identity, projectName, ticketTitle, stateLabel, sourceRevision, sourceVersion,
  // sourceGeneration, presentation, workspaceCache (only when present), messages.
  Value toMap() const;
  // The identity must be a map (else PreviewRecordFormatError kIdentityUnavailable); texts default
  // to "", the integers to 0, the presentation to "phone"; the cache is kept only when it is a
  // map, messages only when they are a list (elements that are not maps are skipped). A present
  // value of the wrong type fails.
  static PreviewInstanceConfiguration fromMap(const Value& map);

  // The same configuration with another source revision and state label, when given.
  PreviewInstanceConfiguration copyWith(std::optional<std::string> sourceRevision,
                                        std::optional<std::string> stateLabel) const;

 private:
  PreviewInstanceIdentity m_identity;
  Fields m_fields;
};

}  // namespace trevix
