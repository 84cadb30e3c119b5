/*
 * Decodes and encodes each registered sample, compares the result with the sample minus its lost
 * keys, then repeats the trip on that result.
 */
#include "round_trip.h"

namespace trevix::testing {
namespace {

Value withoutKeys(Value map, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) map.erase(key);
  return map;
}

TEST_P(RecordRoundTrip, EncodedFormDecodesAndEncodesToItself) {
  const RoundTripCase& c = GetParam();
  const Value once = c.decodeEncode(c.sample);
  EXPECT_EQ(toJson(once), toJson(withoutKeys(c.sample, c.lostKeys)));
  for (const std::string& key : c.lostKeys) {
    EXPECT_FALSE(once.contains(key)) << key << " is written although declared lost";
  }
  // And the encoder's own output is a fixed point.
  EXPECT_EQ(toJson(c.decodeEncode(once)), toJson(once));
}

}  // namespace

// GoogleTest otherwise reports a failure when a binary instantiates no cases for this suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RecordRoundTrip);

}  // namespace trevix::testing
