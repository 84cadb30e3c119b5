#pragma once

// The readable sentence a project member sees when a run step fails: backend and host gateway
// failures become "Trevix Rivu could not <step>." with the message, or else a fixed explanation
// of the status code, so raw traces and machine codes never reach the ticket.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class FoundationFailureText {
 public:
  // Messages longer than this (UTF-16 units) are too long to serve as the explanation.
  static constexpr std::size_t kMaximumExplanationLength = 400;

  // The platform's own sentence, a sentence built for gateway failures, else the error's message.
  static std::string readable(const std::exception_ptr& error);
  // The error as the run's texts quote it: "Bad state: <message>" for a state error, the
  // gateways' and the host layer's own text forms, else the message.
  static std::string displayText(const std::exception_ptr& error);
  // "Trevix Rivu could not <description of operation>." followed by the explanation of the
  // message or of the code, else by "(Reported as "<code>".)".
  static std::string sentence(std::string_view code, std::string_view operation,
                              std::string_view message);
  // The trimmed message as a full sentence when it reads as one a member can use; absent for
  // traces, structured dumps, lower-case fragments and overlong texts.
  static std::optional<std::string> explanation(std::string_view message);
  // The words of an operation label ("renew-run-lease" is "keep its claim on this run").
  static std::string describe(std::string_view operation);
};

}  // namespace trevix
