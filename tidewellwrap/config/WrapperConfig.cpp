#include "config/WrapperConfig.h"

#include "foundation/Log.h"

#include <windows.h>

#include <boost/property_tree/ptree.hpp>

#include "config/ConfigText.h"
#include "foundation/FileUtility.h"
#include "foundation/UniqueHandle.h"
#include "xml/XmlParser.h"

namespace {

bool ReadWholeFile(const std::string& ansiPath, std::string& bytes) {
    UniqueFile file(::CreateFileW(AnsiToWide(ansiPath).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) return false;
        if (got == 0) break;
        content.append(buffer, got);
    }
    bytes.swap(content);
    return true;
}

}  // namespace

bool WrapperConfig::LoadConfig(const std::string& path) {
    std::string bytes;
    ConfigText::Tree tree;
    m_nDocumentTypeLine = 0;
    if (!ReadWholeFile(path, bytes)) return false;
    // The packer's Expat would expand a declared entity where the tree reader takes "&name;" as
    // text, so the two would read different files: a document type is refused before any value
    // is read.
    m_nDocumentTypeLine = ::DocumentTypeLine(bytes);
    if (m_nDocumentTypeLine != 0) return false;
    // The property-tree reader lets some broken files through (an end tag that does not match
    // its start tag, content after the root element): Expat, which the packer checks with too,
    // decides what is well-formed, and the tree reader then takes the same bytes.
    if (!IsWellFormedXml(bytes) || !ConfigText::ParseXml(bytes, tree)) return false;

    // A file whose root is not Config still loads: every value takes its default.
    const ConfigText::Tree empty;
    const ConfigText::Tree* config = ConfigText::FindFirst(tree, L"Config");
    if (!config) config = &empty;
    ReadValues(*config);

    m_plugins.clear();
    m_duplicateOrder.clear();
    m_pluginCursor.reset();
    const ConfigText::Tree* plugins = ConfigText::FindFirst(*config, L"Plugins");
    // Rejected records only leave the run shorter; loading still succeeds.
    (void)WREN::ReadPlugins(plugins ? *plugins : empty, *this);
    return true;
}

void WrapperConfig::ReadValues(const boost::property_tree::wptree& config) {
    using namespace ConfigText;
    // An empty Root gives an empty path too: the full-path call fails on it.
    m_wsRoot = GetFullPath(ReadText(config, L"Root"));
    m_bDumpLogFileName = ReadBool(config, L"DumpLogFileName/<xmlattr>/enable", false);
    m_bGetSupportToken = ReadBool(config, L"GetSupportToken/<xmlattr>/enable", false);
    m_bWindowsErrorReporting = ReadBool(config, L"WindowsErrorReporting/<xmlattr>/enable", false);
    m_bRebootSilent = ReadBool(config, L"Reboot/<xmlattr>/silent", false);
    m_bRebootPrompt = ReadBool(config, L"Reboot/<xmlattr>/prompt", true);
    m_wsClientEnvironmentProxy = ReadText(config, L"ClientEnvironmentProxy");
    m_wsOutputFileComment = ReadText(config, L"Reporting/OutputFileComment");
    m_wsUploadToDrive = ToLower(ReadText(config, L"Reporting/UploadToDrive"));
    m_wsFtpUsername = ReadText(config, L"Reporting/FTP/Username");
    m_wsFtpPassword = ReadText(config, L"Reporting/FTP/Password");
    m_wsFtpIP = ReadText(config, L"Reporting/FTP/IP");
    m_wsFtpRemotePath = ReadText(config, L"Reporting/FTP/FTPRemotePath");
    m_nFtpPort = ReadInt(config, L"Reporting/FTP/Port");
    // Every SealTo of the (first) Reporting element; an empty one is kept and fails the seal,
    // so a half-written setting never lets the archive out unsealed.
    m_sealTo.clear();
    if (const Tree* reporting = FindFirst(config, L"Reporting"))
        for (const auto& child : *reporting)
            if (child.first == L"SealTo") m_sealTo.push_back(child.second.data());
    m_maxArchiveBytes.reset();
    const std::wstring maxArchiveBytes = ReadText(config, L"Reporting/MaxArchiveBytes");
    WREN::SizeLimit cap;
    if (WREN::ParseSizeLimit(maxArchiveBytes, cap))
        m_maxArchiveBytes = cap;
    else if (!maxArchiveBytes.empty())
        APP_LOG(LOG_WARNING, "MaxArchiveBytes \"%S\" is not a size (digits, then KB, MB or GB): no cap on the run",
                maxArchiveBytes.c_str());
    m_wsHttpsUrl = ReadText(config, L"Reporting/HTTPS/URL");
    m_wsHttpsUsername = ReadText(config, L"Reporting/HTTPS/Username");
    m_wsHttpsPassword = ReadText(config, L"Reporting/HTTPS/Password");
    m_wsHttpsToken = ReadText(config, L"Reporting/HTTPS/Token");
    m_wsHttpsServerPin = ReadText(config, L"Reporting/HTTPS/ServerPin");
    m_wsHttpsProxyUsername = ReadText(config, L"Reporting/HTTPS/ProxyUsername");
    m_wsHttpsProxyPassword = ReadText(config, L"Reporting/HTTPS/ProxyPassword");
}

bool WrapperConfig::GetFirstPlugin(WREN::CIPluginConfig*& record) {
    m_pluginCursor.reset();
    if (m_plugins.empty()) return false;
    const auto first = m_plugins.begin();
    m_pluginCursor = first->first;
    record = first->second.get();
    return true;
}

bool WrapperConfig::GetNextPlugin(WREN::CIPluginConfig*& record) {
    if (!m_pluginCursor) return false;
    const auto next = m_plugins.upper_bound(*m_pluginCursor);
    if (next == m_plugins.end()) {
        m_pluginCursor.reset();
        return false;
    }
    m_pluginCursor = next->first;
    record = next->second.get();
    return true;
}

const WREN::CIPluginConfig* WrapperConfig::FindPluginByOrder(uint32_t order) const {
    const auto found = m_plugins.find(order);
    return found == m_plugins.end() ? nullptr : found->second.get();
}

WREN::CIPluginConfig* WrapperConfig::FindPlugin(const std::wstring& name) const {
    for (const auto& entry : m_plugins)
        if (entry.second->GetName() == name) return entry.second.get();
    return nullptr;
}
