/*
 * Registers attributions under padded, repeated and blank thread ids and reads them back, which
 * pins how the registry forms its keys. Registration and lookup both trim whitespace, so one
 * thread has one entry however its id is padded.
 */
#include "agents/usage/usage_attribution_registry.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

UsageAttribution attributionOf(const std::string& projectId, const std::string& role) {
  return {.projectId = projectId, .role = role};
}

TEST(UsageAttributionRegistryTest, ThreadIdsAreTrimmedAndALaterRegistrationReplaces) {
  UsageAttributionRegistry registry;
  registry.registerAttribution(attributionOf("p1", "manager"), "  thread-1 ");
  EXPECT_EQ(registry.resolve("thread-1"), attributionOf("p1", "manager"));
  EXPECT_EQ(registry.resolve(" thread-1\t"), attributionOf("p1", "manager"));

  registry.registerAttribution(attributionOf("p2", "worker"), "thread-1");
  EXPECT_EQ(registry.resolve("thread-1"), attributionOf("p2", "worker"));
  EXPECT_EQ(registry.values().size(), 1u);

  // A blank id trims to nothing and is dropped, so the count stays at 1.
  registry.registerAttribution(attributionOf("p3", "worker"), "   ");
  EXPECT_EQ(registry.values().size(), 1u);
  EXPECT_FALSE(registry.resolve("thread-2"));
  EXPECT_FALSE(registry.resolve(""));
}

}  // namespace
}  // namespace trevix
