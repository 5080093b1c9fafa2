#include "ssh/wire.hpp"

#include <cstring>

namespace vexil::ssh {

Writer& Writer::Uint32(std::uint32_t v) {
  bigendian::AppendUint32(out_, v);
  return *this;
}

Writer& Writer::Raw(std::span<const std::uint8_t> v) {
  if (v.empty()) return *this;
  out_.insert(out_.end(), v.begin(), v.end());  // no zero fill first: bulk data passes here
  return *this;
}

Writer& Writer::Uint64(std::uint64_t v) {
  bigendian::AppendUint64(out_, v);
  return *this;
}

Writer& Writer::String(std::span<const std::uint8_t> v) {
  Uint32(static_cast<std::uint32_t>(v.size()));
  return Raw(v);
}

Writer& Writer::NameList(const std::vector<std::string>& names) { return String(JoinNameList(names)); }

Writer& Writer::MpintUnsigned(std::span<const std::uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  if (magnitude.empty()) return Uint32(0);
  bool pad = (magnitude.front() & 0x80) != 0;
  Uint32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  return Raw(magnitude);
}

std::uint8_t Reader::Byte() {
  if (in_.empty()) {
    Fail();
    return 0;
  }
  std::uint8_t v = in_[0];
  in_ = in_.subspan(1);
  return v;
}

std::uint32_t Reader::Uint32() {
  if (in_.size() < 4) {
    Fail();
    return 0;
  }
  std::uint32_t v = bigendian::Uint32(in_.data());
  in_ = in_.subspan(4);
  return v;
}

std::uint64_t Reader::Uint64() {
  std::uint64_t hi = Uint32();
  std::uint64_t lo = Uint32();
  return (hi << 32) | lo;
}

std::span<const std::uint8_t> Reader::String() {
  std::uint32_t n = Uint32();
  if (!ok_ || in_.size() < n) {
    Fail();
    return {};
  }
  auto v = in_.first(n);
  in_ = in_.subspan(n);
  return v;
}

std::vector<std::string> Reader::NameList() {
  std::vector<std::string> out;
  auto text = String();
  if (!ok_) return out;
  if (!SplitNameList(AsText(text), out)) Fail();
  return out;
}

std::span<const std::uint8_t> Reader::Rest() {
  auto v = in_;
  in_ = {};
  return v;
}

bool SplitNameList(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  if (text.empty()) return true;
  for (;;) {
    auto comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    if (name.empty()) return false;
    out.emplace_back(name);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::string JoinNameList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

}  // namespace vexil::ssh
