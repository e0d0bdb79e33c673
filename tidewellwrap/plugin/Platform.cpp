#include "plugin/Platform.h"

#include <windows.h>

#include <cwctype>

const wchar_t* PlatformName(int platform) {
    switch (platform) {
        case PLATFORM_X64: return L"X64";
        case PLATFORM_AI64: return L"AI64";
        default: return L"X86";
    }
}

int DetectPlatform() {
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
        version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return PLATFORM_X86;
    }

    // A 32-bit process on 64-bit Windows must ask for the native view to see the real processor.
    SYSTEM_INFO info = {};
    using GetNativeSystemInfoFn = void(WINAPI*)(SYSTEM_INFO*);
    const auto getNative = reinterpret_cast<GetNativeSystemInfoFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo")));
    if (getNative)
        getNative(&info);
    else
        ::GetSystemInfo(&info);

    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return PLATFORM_X86;
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_IA64: return PLATFORM_AI64;
        case PROCESSOR_ARCHITECTURE_AMD64: return PLATFORM_X64;
        default: return PLATFORM_X86;
    }
}

std::wstring NormalisedPlatformList(const std::wstring& list) {
    std::wstring upper = list;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper + L";";
}

bool PlatformSupported(const std::wstring& list, int platform) {
    if (list.empty()) return true;
    return NormalisedPlatformList(list).find(std::wstring(PlatformName(platform)) + L";") != std::wstring::npos;
}
