#pragma once
// Certificates in the local machine's system stores ("ROOT", "CA"), put there and taken out as an
// administrator (or a policy) adds a company CA. Each step opens the store for writing and
// commits its change before closing it (Wine writes a deletion to the registry only on an
// explicit commit), so that every later opener, in any process, sees it.
//
//   MachineStoreEntry root(L"ROOT", DerOfPem(pem));
//   if (DWORD code = root.Add()) ...      // removed again by Remove() or with `root`
//   AddToMachineStore(L"ROOT", der);       // stays until RemoveFromMachineStore
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/windows.hpp"

namespace vexil::win32test {

// The DER form of the first certificate of a PEM text; empty when there is none.
std::vector<std::uint8_t> DerOfPem(const std::string& pem);

// 0 when the certificate was added (or was there already), else the system's error code.
DWORD AddToMachineStore(const wchar_t* store, const std::vector<std::uint8_t>& der);
// True when the certificate is no longer in the store.
bool RemoveFromMachineStore(const wchar_t* store, const std::vector<std::uint8_t>& der);

// One certificate added for the life of the object.
class MachineStoreEntry {
 public:
  MachineStoreEntry(const wchar_t* store, std::vector<std::uint8_t> der) : store_(store), der_(std::move(der)) {}
  ~MachineStoreEntry() { (void)Remove(); }
  MachineStoreEntry(const MachineStoreEntry&) = delete;
  MachineStoreEntry& operator=(const MachineStoreEntry&) = delete;

  DWORD Add() {
    const DWORD code = AddToMachineStore(store_, der_);
    added_ = added_ || code == 0;
    return code;
  }
  bool Remove() {
    if (!added_) return true;
    added_ = !RemoveFromMachineStore(store_, der_);
    return !added_;
  }

 private:
  const wchar_t* store_;
  std::vector<std::uint8_t> der_;
  bool added_ = false;
};

}  // namespace vexil::win32test
