#pragma once

// The shape every callable of the backend follows, so that the client and the server read and
// write its maps through the same code. One struct per callable, in namespace trevix::contract:
//
//   struct ClaimRunLease {
//     static constexpr std::string_view kName = "claimRunLease";   // the wire name
//     struct Request {
//       HostLaunch launch;
//       std::string idempotencyKey;
//       Value toMap() const;                      // through FieldWriter, in the wire's key order
//       static Request fromMap(const Value& map); // through payloadReader: "invalid-argument"
//     };
//     struct Answer {
//       std::string runId;
//       Value toMap() const;
//       static Answer fromMap(const Value& map);  // through answerReader: "data-loss"
//     };
//   };
//
// A side with no fields uses NoFields. The client calls it with callCallable<C> (gateway/core),
// the server registers it with FunctionRegistry::addCallable<C>.

#include "backend/contract/failure_codes.h"
#include "base/field_reader.h"
#include "base/value.h"
#include "base/value_path.h"

#include <concepts>
#include <string_view>

namespace trevix::contract {

// A client reading an answer that breaks the contract has lost data; a server reading such a
// payload was given an invalid argument.
inline constexpr FieldFailurePolicy kAnswerReading{backend_code::kDataLoss};
inline constexpr FieldFailurePolicy kPayloadReading{backend_code::kInvalidArgument};

// Readers of a whole answer ("answer.runId") and a whole payload ("payload.hostId"). The path
// lives in the reader.
inline FieldReader answerReader(const Value& map) {
  return FieldReader(map, ValuePath("answer"), kAnswerReading);
}
inline FieldReader payloadReader(const Value& map) {
  return FieldReader(map, ValuePath("payload"), kPayloadReading);
}

// A request or an answer without fields: written as the empty map; read from any map.
struct NoFields {
  Value toMap() const { return Value::object(); }
  static NoFields fromMap(const Value&) { return {}; }
};

template <typename C>
concept Callable = requires(const typename C::Request& request, const typename C::Answer& answer,
                            const Value& map) {
  { C::kName } -> std::convertible_to<std::string_view>;
  { request.toMap() } -> std::same_as<Value>;
  { C::Request::fromMap(map) } -> std::same_as<typename C::Request>;
  { answer.toMap() } -> std::same_as<Value>;
  { C::Answer::fromMap(map) } -> std::same_as<typename C::Answer>;
};

}  // namespace trevix::contract
