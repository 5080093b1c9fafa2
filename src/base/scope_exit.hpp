#pragma once
// Runs a function when the scope ends, unless released first.
//
//   ScopeExit removeTemp([&] { std::remove(tmp.c_str()); });
//   ... rename succeeded ...
//   removeTemp.Release();          // nothing left to remove
#include <utility>

namespace vexil {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace vexil
