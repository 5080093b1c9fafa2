#include "platform/data_protection.hpp"

// windows.h first: dpapi.h relies on its types.
#include "platform/win32/windows.hpp"

#include <dpapi.h>

#include <climits>

#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

// CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, and CRYPTPROTECT_UI_FORBIDDEN alone.
constexpr DWORD kProtectFlags = 0x5;
constexpr DWORD kUnprotectFlags = 0x1;

// Releases the output buffer the system allocated for a successful call.
class OutputBlob {
 public:
  OutputBlob() = default;
  ~OutputBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
  OutputBlob(const OutputBlob&) = delete;
  OutputBlob& operator=(const OutputBlob&) = delete;

  DATA_BLOB blob{0, nullptr};
};

Result<DATA_BLOB> inputBlob(std::span<const std::uint8_t> data) {
  if (data.empty()) return Error::New("DPAPI input is empty");
  if (data.size() > static_cast<std::size_t>(ULONG_MAX)) return Error::New("DPAPI input is too large");
  DATA_BLOB in;
  in.cbData = static_cast<DWORD>(data.size());
  in.pbData = const_cast<BYTE*>(data.data());  // read only by the system
  return in;
}

class DpapiMachineProtector final : public Protector {
 public:
  Result<Bytes> Protect(std::span<const std::uint8_t> data) override {
    auto in = inputBlob(data);
    if (!in) return in.error();
    OutputBlob out;
    if (!::CryptProtectData(&*in, nullptr, nullptr, nullptr, nullptr, kProtectFlags, &out.blob)) {
      return Errorf("DPAPI operation failed: %w", win32::LastError());
    }
    return Bytes(out.blob.pbData, out.blob.pbData + out.blob.cbData);
  }

  Result<SecretBytes> Unprotect(std::span<const std::uint8_t> data) override {
    auto in = inputBlob(data);
    if (!in) return in.error();
    OutputBlob out;
    if (!::CryptUnprotectData(&*in, nullptr, nullptr, nullptr, nullptr, kUnprotectFlags, &out.blob)) {
      return Errorf("DPAPI operation failed: %w", win32::LastError());
    }
    return SecretBytes(std::span<const std::uint8_t>(out.blob.pbData, out.blob.cbData));
  }
};

}  // namespace

std::shared_ptr<Protector> MachineProtector() {
  static const std::shared_ptr<Protector> protector = std::make_shared<DpapiMachineProtector>();
  return protector;
}

std::string MachineKeyPath() { return {}; }

}  // namespace vexil::platform
