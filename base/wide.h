#pragma once
// UTF-8 and UTF-16, for the Windows calls that take paths, arguments and
// environment strings: their narrow forms read the ANSI code page, not UTF-8.

#include <string>
#include <string_view>

namespace base {

// s in UTF-16; an invalid byte becomes U+FFFD.
std::u16string Utf16(std::string_view s);
// s in UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::u16string_view s);

#ifdef _WIN32
// The same for the system's wchar_t strings, which are UTF-16 there.
std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);
#endif

}  // namespace base
