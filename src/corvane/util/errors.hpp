// The small exception hierarchy for stores and services that "fail with" an error.
// The REST layer maps each to its HTTP status and {"detail": what()}.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

class InvalidInput : public Error {
 public:
  explicit InvalidInput(const std::string& message, int status = 400) : Error(message, status) {}
};

class NotFound : public Error {
 public:
  explicit NotFound(const std::string& message) : Error(message, 404) {}
};

class Conflict : public Error {
 public:
  explicit Conflict(const std::string& message) : Error(message, 409) {}
};

class ServiceFailure : public Error {
 public:
  explicit ServiceFailure(const std::string& message, int status = 500) : Error(message, status) {}
};

}  // namespace corvane
