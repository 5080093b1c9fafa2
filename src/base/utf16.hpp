#pragma once
// UTF-8 text as UTF-16 little-endian code units: the form of PowerShell's -EncodedCommand once
// it is put in standard base64.
//
//   std::string arg = encoding::Base64Std(encoding::Utf16LE(script));
#include <string_view>

#include "base/encoding.hpp"

namespace vexil::encoding {

// Invalid or truncated UTF-8 sequences become U+FFFD one byte at a time, as Go's range over a
// string reads them; runes above U+FFFF become surrogate pairs.
Bytes Utf16LE(std::string_view text);

}  // namespace vexil::encoding
