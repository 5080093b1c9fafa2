#include "progress/redactor.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <mutex>

#include "base/text.hpp"

namespace vexil::progress {

namespace {

// Credentials that must never reach a log whoever they belong to, applied in this order.
const std::vector<boost::regex>& fixedPatterns() {
  static const std::vector<boost::regex> patterns = [] {
    std::vector<boost::regex> p;
    // Tailnet auth keys: the vendor's fixed prefix and the key characters.
    p.emplace_back("tskey-[A-Za-z0-9_-]+");
    // A Rescue executable name carries its bootstrap code.
    p.emplace_back("vexil-rescue-[A-Za-z0-9_-]{22,}", boost::regex::perl | boost::regex::icase);
    // PEM private-key blocks, through the nearest END line.
    p.emplace_back(
        "-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?-----END [A-Z ]*PRIVATE KEY-----");
    return p;
  }();
  return patterns;
}

void replaceAll(std::string& text, std::string_view secret) {
  std::size_t pos = text.find(secret);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (pos != std::string::npos) {
    out.append(text, start, pos - start);
    out += kRedacted;
    start = pos + secret.size();
    pos = text.find(secret, start);
  }
  out.append(text, start);
  OPENSSL_cleanse(text.data(), text.size());
  text = std::move(out);
}

// Frees a secret list after overwriting its texts.
void wipeList(const std::vector<std::string>* list) {
  for (const std::string& s : *list) OPENSSL_cleanse(const_cast<char*>(s.data()), s.size());
  delete list;
}

}  // namespace

Redactor::Redactor() : secrets_(new List(), wipeList) {
  (void)fixedPatterns();  // compiled once, up front
}

Redactor::~Redactor() = default;

void Redactor::Add(std::initializer_list<std::string_view> texts) {
  addAll(std::span<const std::string_view>(texts.begin(), texts.size()));
}

void Redactor::Add(std::span<const std::string> texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  addAll(views);
}

void Redactor::Add(std::string_view text) { addAll(std::span<const std::string_view>(&text, 1)); }

void Redactor::addAll(std::span<const std::string_view> texts) {
  std::unique_lock lock(mu_);
  std::shared_ptr<List> next(new List(*secrets_), wipeList);
  for (std::string_view text : texts) {
    const std::string_view trimmed = TrimSpace(text);
    if (trimmed.size() < 8) continue;
    if (std::find(next->begin(), next->end(), trimmed) != next->end()) continue;
    next->emplace_back(trimmed);
  }
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets_ = std::move(next);
}

std::string Redactor::Redact(std::string_view text) const {
  if (text.empty()) return {};
  std::shared_ptr<const List> secrets;
  {
    std::shared_lock lock(mu_);
    secrets = secrets_;
  }
  std::string out(text);
  for (const std::string& secret : *secrets) replaceAll(out, secret);
  try {
    for (const boost::regex& re : fixedPatterns()) {
      if (!boost::regex_search(out, re)) continue;
      std::string replaced =
          boost::regex_replace(out, re, std::string(kRedacted), boost::regex_constants::format_literal);
      OPENSSL_cleanse(out.data(), out.size());
      out = std::move(replaced);
    }
  } catch (...) {
    // The matcher gave up (input too complex) or ran out of memory: show nothing rather
    // than risk showing a secret.
    OPENSSL_cleanse(out.data(), out.size());
    return std::string(kRedacted);
  }
  return out;
}

}  // namespace vexil::progress
