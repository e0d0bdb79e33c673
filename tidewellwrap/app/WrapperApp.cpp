#include "app/WrapperApp.h"

#include <cstdio>
#include <cwctype>

#include "app/CmdLineParser.h"
#include "app/ResultCode.h"
#include "app/WorkFolder.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "plugin/WrpPlugin.h"

namespace {

bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return i == a.size() && !b[i];
}

}  // namespace

bool WrapperAPP::Initialize(const CCmdLineParser& parser) {
    std::printf("Initializing...\n\n");

    if (parser.HasOption(L"NOSFX")) {
        APP_LOG(LOG_TRACE, "NOSFX");
    } else {
        // Whatever an earlier run left here goes first, including its log and output.
        (void)RemoveDirectoryRecursiveW(WorkFolder::kRoot);
        (void)CreateDirectoryRecursive(WorkFolder::kRoot, true);
    }

    APP_LOG(LOG_TRACE, "Load config");
    if (!LoadConfig(WideToAnsi(WorkFolder::kConfig))) {
        APP_LOG(LOG_ERROR, "WrapperConfig::LoadConfig() failed");
        return false;
    }

    std::wstring proxy;
    if (parser.GetOptionValue(L"PROXY", proxy))
        m_wsClientEnvironmentProxy = EqualsIgnoreCase(proxy, L"direct") ? std::wstring() : proxy;

    APP_LOG(LOG_NOTICE, "Proxy set to: %S",
            m_wsClientEnvironmentProxy.empty() ? L"direct" : m_wsClientEnvironmentProxy.c_str());

    if (parser.HasOption(L"AUTOREBOOT")) m_bAutoReboot = true;

    if (m_bWindowsErrorReporting) {
        const UINT old = ::SetErrorMode(SEM_FAILCRITICALERRORS);
        APP_LOG(LOG_TRACE, "GetEnableWER(), Old Error Mode is 0x%X", old);
    } else {
        const UINT old =
            ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
        APP_LOG(LOG_TRACE, "Old Error Mode is 0x%X", old);
    }

    return PrepareOutputFolder();
}

bool WrapperAPP::PrepareOutputFolder() {
    if (!CreateDirectoryRecursive(WorkFolder::kOutput, false)) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "Error %lu CreateDirectoryRecursive %S", error, WorkFolder::kOutput);
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(WorkFolder::kOutput);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        APP_LOG(LOG_ERROR, "Error %lu verify output folder %S", error, WorkFolder::kOutput);
        return false;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

uint32_t WrapperAPP::Run(const CCmdLineParser&) {
    uint32_t result = RESULT_SUCCESS;

    // No result archive yet: the collect steps get none until the archive maker is built in.
    PluginMgr manager(this, nullptr);
    if (!manager.Init()) {
        APP_LOG(LOG_ERROR, "Init plugin manager failed");
        MergeResult(result, RESULT_INIT_FAILED);
        return result;
    }
    return result;
}
