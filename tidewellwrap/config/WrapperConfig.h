#pragma once
// The run configuration: end-of-run settings and, later, the plug-in records.
#include <string>

class WrapperConfig {
public:
    WrapperConfig() = default;
    virtual ~WrapperConfig() = default;

    bool GetAutoReboot() const { return m_bAutoReboot; }
    bool GetRebootNeeded() const { return m_bRebootNeeded; }
    bool GetSupportToken() const { return m_bGetSupportToken; }
    bool GetDumpLogFileName() const { return m_bDumpLogFileName; }
    bool GetRebootSilent() const { return m_bRebootSilent; }
    bool GetRebootPrompt() const { return m_bRebootPrompt; }
    bool GetEnableWER() const { return m_bWindowsErrorReporting; }
    const std::wstring& GetRoot() const { return m_wsRoot; }
    const std::wstring& GetUploadToDrive() const { return m_wsUploadToDrive; }
    const std::wstring& GetOutputFileComment() const { return m_wsOutputFileComment; }
    const std::wstring& GetFtpUsername() const { return m_wsFtpUsername; }
    const std::wstring& GetFtpPassword() const { return m_wsFtpPassword; }
    const std::wstring& GetFtpIP() const { return m_wsFtpIP; }
    const std::wstring& GetFtpRemotePath() const { return m_wsFtpRemotePath; }
    int GetFtpPort() const { return m_nFtpPort; }
    const std::wstring& GetClientEnvironmentProxy() const { return m_wsClientEnvironmentProxy; }

protected:
    bool m_bAutoReboot = false;
    bool m_bRebootNeeded = false;
    bool m_bGetSupportToken = false;
    bool m_bDumpLogFileName = false;
    bool m_bRebootSilent = false;
    bool m_bRebootPrompt = true;
    bool m_bWindowsErrorReporting = false;
    std::wstring m_wsRoot;
    std::wstring m_wsUploadToDrive;
    std::wstring m_wsOutputFileComment;
    std::wstring m_wsFtpUsername;
    std::wstring m_wsFtpPassword;
    std::wstring m_wsFtpIP;
    std::wstring m_wsFtpRemotePath;
    int m_nFtpPort = 0;
    std::wstring m_wsClientEnvironmentProxy;
};
