#pragma once
// The run configuration: end-of-run settings and the plug-in records.
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/PluginConfig.h"

class WrapperConfig {
public:
    WrapperConfig() = default;
    virtual ~WrapperConfig() = default;

    // Reads the configuration file (narrow path in the ANSI code page). False only when the
    // file cannot be opened or read, declares a document type (DocumentTypeLine says where), or
    // is not well-formed XML (as Expat reads it, with no forced encoding: the packer's check);
    // every member is then unchanged.
    [[nodiscard]] bool LoadConfig(const std::string& path);
    // After LoadConfig: the line of the file's <!DOCTYPE>, 0 when it has none.
    unsigned long DocumentTypeLine() const { return m_nDocumentTypeLine; }

    // Walk the plug-in records in order (unsigned order, ascending). The record stays owned
    // by the configuration. One cursor per configuration: walks must not overlap.
    bool GetFirstPlugin(WREN::CIPluginConfig*& record);
    bool GetNextPlugin(WREN::CIPluginConfig*& record);
    // Records dropped because an earlier record has their order, in document order.
    const std::vector<std::shared_ptr<WREN::CIPluginConfig>>& GetDuplicateOrderPlugins() const {
        return m_duplicateOrder;
    }
    // The record that holds order (read unsigned); null if none.
    const WREN::CIPluginConfig* FindPluginByOrder(uint32_t order) const;
    // The first record, in order, whose (lower-case) name equals name exactly; null if none.
    WREN::CIPluginConfig* FindPlugin(const std::wstring& name) const;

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
    // Reporting/HTTPS: the folder URL (empty: no HTTPS delivery), Basic login or bearer token,
    // and the server certificate's SHA-256 pin (lower-case hex; empty: the trust store decides).
    const std::wstring& GetHttpsUrl() const { return m_wsHttpsUrl; }
    const std::wstring& GetHttpsUsername() const { return m_wsHttpsUsername; }
    const std::wstring& GetHttpsPassword() const { return m_wsHttpsPassword; }
    const std::wstring& GetHttpsToken() const { return m_wsHttpsToken; }
    const std::wstring& GetHttpsServerPin() const { return m_wsHttpsServerPin; }
    const std::wstring& GetHttpsProxyUsername() const { return m_wsHttpsProxyUsername; }
    const std::wstring& GetHttpsProxyPassword() const { return m_wsHttpsProxyPassword; }
    const std::wstring& GetClientEnvironmentProxy() const { return m_wsClientEnvironmentProxy; }
    // The recipient certificates of the sealed archive (Reporting/SealTo, every one, as written:
    // paths relative to the work folder). Empty: the archive goes out as it is.
    const std::vector<std::wstring>& GetSealTo() const { return m_sealTo; }
    // Reporting/MaxArchiveBytes: the bytes all collections of the run may take together.
    const std::optional<WREN::SizeLimit>& GetMaxArchiveBytes() const { return m_maxArchiveBytes; }

    // The envelope of this run's archive once it is sealed; empty before, and after a failure.
    const std::wstring& GetSealedArchive() const { return m_wsSealedArchive; }
    void SetSealedArchive(const std::wstring& envelope) { m_wsSealedArchive = envelope; }

    // The plug-in whose forced reboot waits for the end of the run; empty when none asked.
    const std::wstring& GetForcedRebootBy() const { return m_wsForcedRebootBy; }
    void SetForcedRebootBy(const std::wstring& pluginName) { m_wsForcedRebootBy = pluginName; }

protected:
    unsigned long m_nDocumentTypeLine = 0;
    bool m_bAutoReboot = false;
    bool m_bRebootNeeded = false;
    // Keyed by the order's 32 bits read unsigned, so negative orders come after every positive one.
    std::map<uint32_t, std::shared_ptr<WREN::CIPluginConfig>> m_plugins;
    std::optional<uint32_t> m_pluginCursor;  // key of the record handed out last
    std::vector<std::shared_ptr<WREN::CIPluginConfig>> m_duplicateOrder;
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
    std::wstring m_wsHttpsUrl;
    std::wstring m_wsHttpsUsername;
    std::wstring m_wsHttpsPassword;
    std::wstring m_wsHttpsToken;
    std::wstring m_wsHttpsServerPin;
    std::wstring m_wsHttpsProxyUsername;
    std::wstring m_wsHttpsProxyPassword;
    std::wstring m_wsClientEnvironmentProxy;
    std::wstring m_wsForcedRebootBy;
    std::vector<std::wstring> m_sealTo;
    std::optional<WREN::SizeLimit> m_maxArchiveBytes;
    std::wstring m_wsSealedArchive;

private:
    friend bool WREN::ReadPlugins(const boost::property_tree::wptree& plugins, WrapperConfig& config);
    void ReadValues(const boost::property_tree::wptree& config);
};
