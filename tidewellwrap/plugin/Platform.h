#pragma once
// Which processor family this system runs, and whether a plug-in is meant for it.
#include <string>

enum PlatformId { PLATFORM_X86 = 0, PLATFORM_X64 = 1, PLATFORM_AI64 = 2 };

// "X86", "X64" or "AI64".
const wchar_t* PlatformName(int platform);

// 0, 1 or 2 from the native processor architecture; 0 when the system cannot tell.
int DetectPlatform();

// The platform list upper-cased with a trailing ";", as the notice about a skipped plug-in shows it.
std::wstring NormalisedPlatformList(const std::wstring& list);

// An empty list runs everywhere; otherwise the platform's name plus ";" must occur in the
// normalised list.
bool PlatformSupported(const std::wstring& list, int platform);
