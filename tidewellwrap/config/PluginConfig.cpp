#include "config/PluginConfig.h"

#include <boost/property_tree/ptree.hpp>

#include "config/ConfigText.h"
#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"

namespace WREN {

namespace {

const wchar_t* const kAttributes = L"<xmlattr>";

std::wstring Attribute(const ConfigText::Tree& element, const std::wstring& path,
                       const std::wstring& name) {
    const std::wstring prefix = path.empty() ? std::wstring() : path + L"/";
    return ConfigText::ReadText(element, prefix + kAttributes + L"/" + name);
}

// The patterns are the non-empty texts of the first collect element's children, in
// document order and whatever their element names.
void ReadPatterns(const ConfigText::Tree& element, const std::wstring& collectName, PathList& list) {
    const ConfigText::Tree* collect = ConfigText::FindFirst(element, collectName);
    if (!collect) return;
    for (const auto& child : *collect) {
        if (child.first == kAttributes) continue;
        if (!child.second.data().empty()) list.Append(child.second.data());
    }
}

// The limits of a collect element. A value that cannot be read is named in a warning and that
// limit is off (the packer refuses it).
CollectLimits ReadLimits(const ConfigText::Tree& element, const std::wstring& collectName) {
    CollectLimits limits;
    const std::wstring maxBytes = Attribute(element, collectName, L"maxBytes");
    const std::wstring maxFiles = Attribute(element, collectName, L"maxFiles");
    const std::wstring newerThanDays = Attribute(element, collectName, L"newerThanDays");
    SizeLimit size;
    uint32_t count = 0;
    if (!maxBytes.empty()) {
        if (ParseSizeLimit(maxBytes, size))
            limits.maxBytes = size;
        else
            APP_LOG(LOG_WARNING, "%S maxBytes=\"%S\" is not a size (digits, then KB, MB or GB): no byte limit",
                    collectName.c_str(), maxBytes.c_str());
    }
    if (!maxFiles.empty()) {
        if (ParseCountLimit(maxFiles, UINT32_MAX, count))
            limits.maxFiles = count;
        else
            APP_LOG(LOG_WARNING, "%S maxFiles=\"%S\" is not a number above 0: no file limit", collectName.c_str(),
                    maxFiles.c_str());
    }
    if (!newerThanDays.empty()) {
        if (ParseCountLimit(newerThanDays, kMaxNewerThanDays, count))
            limits.newerThanDays = count;
        else
            APP_LOG(LOG_WARNING, "%S newerThanDays=\"%S\" is not a number from 1 to %u: no age limit",
                    collectName.c_str(), newerThanDays.c_str(), kMaxNewerThanDays);
    }
    return limits;
}

std::wstring CollectPath(const ConfigText::Tree& element, const std::wstring& collectName) {
    std::wstring path = ToLower(Attribute(element, collectName, L"path"));
    // A variable that is not set leaves the text as it is.
    (void)ExpandFirstEnvVariable(path);
    return path;
}

}  // namespace

std::shared_ptr<ConfigPlugin> ConfigPlugin::FromElement(const ConfigText::Tree& element) {
    auto record = std::make_shared<ConfigPlugin>();
    record->m_wsName = ToLower(Attribute(element, L"", L"name"));
    record->m_nOrder = ConfigText::ReadInt(element, std::wstring(kAttributes) + L"/order");
    record->m_wsPlatform = Attribute(element, L"Execute", L"platform");
    record->m_wsPath = ToLower(Attribute(element, L"Execute", L"path"));
    record->m_wsTarget = ConfigText::ReadText(element, L"Execute");
    record->m_wsOptions = Attribute(element, L"Execute", L"options");
    record->m_wsLogFile = Attribute(element, L"Execute", L"logfile");
    // A limit the packer would refuse counts as none: the step then waits as it always did.
    if (!ParseTimeLimit(Attribute(element, L"Execute", L"timeLimit"), record->m_dwTimeLimit))
        record->m_dwTimeLimit = 0;
    record->m_wsMethod = ToLower(Attribute(element, L"Execute", L"method"));
    record->m_bEnable = ConfigText::BoolFromText(Attribute(element, L"", L"enable"), false);
    record->m_bCollectLogEnable = ConfigText::BoolFromText(Attribute(element, L"CollectLog", L"enable"), false);
    record->m_bCollectFileEnable = ConfigText::BoolFromText(Attribute(element, L"CollectFile", L"enable"), false);

    // A disabled collect element is not read at all, so its method can never be rejected.
    if (record->m_bCollectLogEnable) {
        record->m_wsCollectLogMethod = ToLower(Attribute(element, L"CollectLog", L"method"));
        record->m_wsCollectLogPath = CollectPath(element, L"CollectLog");
        ReadPatterns(element, L"CollectLog", record->m_logList);
        record->m_logList.SetLimits(ReadLimits(element, L"CollectLog"));
    }
    if (record->m_bCollectFileEnable) {
        record->m_wsCollectFileMethod = ToLower(Attribute(element, L"CollectFile", L"method"));
        record->m_wsCollectFilePath = CollectPath(element, L"CollectFile");
        ReadPatterns(element, L"CollectFile", record->m_fileList);
        record->m_fileList.SetLimits(ReadLimits(element, L"CollectFile"));
    }
    return record;
}

bool ParseTimeLimit(const std::wstring& text, unsigned long& seconds) {
    seconds = 0;
    if (text.empty()) return true;
    unsigned long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
        if (value > kMaxTimeLimit) return false;
    }
    seconds = value;
    return true;
}

bool ConfigPlugin::IsValid() const {
    return !m_wsName.empty() && m_nOrder != 0 && !m_wsPath.empty() && !m_wsTarget.empty();
}

bool ReadPlugins(const ConfigText::Tree& plugins, WrapperConfig& config) {
    bool allValid = true;
    for (const auto& child : plugins) {
        if (child.first == kAttributes) continue;  // attributes of Plugins are not records
        std::shared_ptr<ConfigPlugin> record = ConfigPlugin::FromElement(child.second);
        if (!record->IsValid()) {
            allValid = false;
            continue;
        }
        // The first record of an order stays; a later one with the same order is dropped, and
        // kept aside so that the run can say so.
        const auto placed = config.m_plugins.emplace(static_cast<uint32_t>(record->GetOrder()), record);
        if (!placed.second) config.m_duplicateOrder.push_back(std::move(record));
    }
    return allValid;
}

}  // namespace WREN
