/*
 * Builds the storage paths of the conversation families from identifiers, which go in unchecked.
 * The ingress and runtime paths are segment lists given to backendPath, while the Main Chat paths
 * extend projectPath's text, the generation's building on the lane's.
 */
#include "backend/contract/conversation_paths.h"

#include "backend/contract/backend_paths.h"

namespace trevix::contract {

std::string conversationIngressPath(std::string_view accountId) {
  return backendPath({"conversation_ingress", accountId});
}

std::string conversationIngressEntryPath(std::string_view accountId, std::string_view entryId) {
  return backendPath({"conversation_ingress", accountId, entryId});
}

std::string conversationRuntimePath(std::string_view organizationId, std::string_view projectId,
                                    std::string_view conversationKey, std::string_view streamKind) {
  return backendPath(
      {"conversation_runtime", organizationId, projectId, conversationKey, "turns", streamKind});
}

std::string mainChatLanePath(std::string_view organizationId, std::string_view projectId) {
  // The last segment is the fixed word "project", not the project's id; generation "g7" adds
  // "/generations/g7" after it.
  return projectPath(organizationId, projectId) + "/mainChatLanes/project";
}

std::string mainChatGenerationPath(std::string_view organizationId, std::string_view projectId,
                                   std::string_view generationId) {
  return mainChatLanePath(organizationId, projectId) + "/generations/" + std::string(generationId);
}

}  // namespace trevix::contract
