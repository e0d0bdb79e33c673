#pragma once
// UTF-8 text for what leaves the program as UTF-8 (JSON, HTTP headers).
#include <string>

// The UTF-8 bytes of text, embedded NULs kept; empty when text is empty or cannot be converted.
std::string WideToUtf8(const std::wstring& text);
