// Text as the host side of the platform converts it: names given in UTF-8
// become the UTF-16 of the kernel interface and back.
#pragma once
#include <string>

namespace platform {

// UTF-8 to UTF-16; a byte that does not begin a well-formed sequence is
// taken as Latin-1, so nothing is lost.
std::u16string utf16(const std::string& text);
// UTF-16 to UTF-8; an unpaired surrogate is written as it stands.
std::string utf8(const std::u16string& text);

}  // namespace platform
