#pragma once
// Scrubs secrets from texts before they reach a console or a log: the session's own
// credentials registered with Add, then three fixed patterns (tailnet auth keys, Rescue
// executable names with their bootstrap code, PEM private-key blocks). Each occurrence
// becomes "[redacted]".
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::progress {

inline constexpr std::string_view kRedacted = "[redacted]";

class Redactor {
 public:
  Redactor();
  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  // Registers secrets. Each is trimmed of surrounding white space and kept only when it is
  // at least 8 bytes long and not registered yet.
  void Add(std::initializer_list<std::string_view> texts);
  void Add(std::span<const std::string> texts);
  void Add(std::string_view text);

  // The text with every registered secret (longest first) and then every fixed-pattern
  // match replaced by "[redacted]". A text that cannot be scanned safely is replaced whole.
  std::string Redact(std::string_view text) const;

 private:
  using List = std::vector<std::string>;
  void addAll(std::span<const std::string_view> texts);

  mutable std::shared_mutex mu_;
  // Replaced as a whole on Add, so Redact only copies the pointer under the read lock.
  // The list's strings are wiped when the last reader lets go of it.
  std::shared_ptr<const List> secrets_;
};

}  // namespace vexil::progress
