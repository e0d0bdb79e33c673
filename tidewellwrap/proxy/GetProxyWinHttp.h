#pragma once
// The WinHTTP side of proxy discovery. Includes <winhttp.h>: keep it out of any
// translation unit that uses <wininet.h>.
#include <windows.h>
#include <winhttp.h>

#include <string>

// The user's auto-detect flag and configuration script URL; 1 on success.
[[nodiscard]] int GetIEAutoProxySettings(std::wstring& autoConfigUrl, BOOL& autoDetect);

// options points at autoConfigUrl, which must outlive it.
void BuildAutoProxyOptions(const std::wstring& autoConfigUrl, BOOL autoDetect,
                           WINHTTP_AUTOPROXY_OPTIONS& options);
