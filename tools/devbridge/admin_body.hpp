#pragma once
// An admin command line turned into a request: method, path and a JSON body built from flags.
//
//   AdminBody body(flags);
//   body.Text("--device", "device_id", kRequired);
//   body.Number("--ttl", "ttl_seconds");
//   body.OnOff("--accept", "accepted");
//   return body.Finish(out);   // the first problem, or out.body = the encoded object
//
// Absent flags add nothing; the first problem (a required flag missing, a bad number or on/off
// value) is the one reported.
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vexil::devbridge {

struct AdminRequest {
  std::string method;
  std::string path;
  std::string body;
};

inline constexpr bool kRequired = true;

class AdminBody {
 public:
  explicit AdminBody(const std::map<std::string, std::string>& flags) : flags_(flags) {}

  std::optional<std::string> Get(const std::string& flag) const;
  // The flag's text under `key`.
  void Text(const std::string& flag, const std::string& key, bool required = false);
  // A whole decimal number: "<flag>: invalid number \"<text>\"" otherwise.
  void Number(const std::string& flag, const std::string& key, bool required = false);
  // "on" or "off" as true or false: "<flag> must be on or off" otherwise.
  void OnOff(const std::string& flag, const std::string& key, bool required = false);
  // Records a problem of the caller's own; the first one stays.
  void Fail(Error err);
  bool Failed() const { return static_cast<bool>(bad_); }
  // The body built so far, for values that are not plain flags.
  json::Value& Fields() { return body_; }

  // True with out.body set, or the first problem.
  Result<bool> Finish(AdminRequest& out) const;

 private:
  // The flag's value; a missing required flag is a problem.
  std::optional<std::string> take(const std::string& flag, bool required);

  const std::map<std::string, std::string>& flags_;
  json::Value body_ = json::Value::Object{};
  Error bad_;
};

}  // namespace vexil::devbridge
