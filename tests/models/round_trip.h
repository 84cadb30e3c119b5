#pragma once

#include "base/value.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace trevix::testing {

// One record sample for the shared round-trip test: `sample` is a map in the record's encoded
// form; decoding and encoding it must give it back, apart from the keys the encoder does not write
// (`lostKeys`). Add cases from any test file of this executable:
//
//   INSTANTIATE_TEST_SUITE_P(Tickets, RecordRoundTrip, ::testing::Values(
//       roundTripCase<RivuTicket>("full ticket", ticketSample()),
//       roundTripCase<RivuTicketDraft>("draft", draftSample(), {"state", "approvalMode"})),
//       roundTripCaseName);
struct RoundTripCase {
  std::string name;
  Value sample;
  std::vector<std::string> lostKeys;
  std::function<Value(const Value&)> decodeEncode;
};

template <typename T>
RoundTripCase roundTripCase(std::string name, Value sample, std::vector<std::string> lost = {}) {
  return RoundTripCase{std::move(name), std::move(sample), std::move(lost),
                       [](const Value& map) { return T::fromMap(map).toMap(); }};
}

// A custom decode-then-encode, for records whose decoder takes more than a map.
inline RoundTripCase roundTripCaseWith(std::string name, Value sample,
                                       std::function<Value(const Value&)> decodeEncode,
                                       std::vector<std::string> lost = {}) {
  return RoundTripCase{std::move(name), std::move(sample), std::move(lost),
                       std::move(decodeEncode)};
}

inline std::string roundTripCaseName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

inline void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

}  // namespace trevix::testing
