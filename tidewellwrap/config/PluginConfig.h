#pragma once
// One plug-in record of the run configuration, read-only once read.
#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>
#include <string>

#include "config/PathList.h"

class WrapperConfig;

namespace WREN {

class CIPluginConfig {
public:
    virtual ~CIPluginConfig() = default;
    virtual const std::wstring& GetName() const = 0;
    virtual bool IsEnabled() const = 0;
    virtual int GetOrder() const = 0;
    virtual const std::wstring& GetPlatform() const = 0;
    virtual const std::wstring& GetMethod() const = 0;
    virtual const std::wstring& GetPath() const = 0;
    virtual const std::wstring& GetTarget() const = 0;
    virtual const std::wstring& GetOptions() const = 0;
    virtual const std::wstring& GetLogFile() const = 0;
    // The step's time limit in seconds (Execute's timeLimit); 0: it may run as long as it takes.
    virtual unsigned long GetTimeLimit() const = 0;
    virtual const std::wstring& GetCollectLogMethod() const = 0;
    virtual const std::wstring& GetCollectFileMethod() const = 0;
    virtual const std::wstring& GetCollectLogPath() const = 0;
    virtual const std::wstring& GetCollectFilePath() const = 0;
    virtual bool IsCollectLogEnabled() const = 0;
    virtual bool IsCollectFileEnabled() const = 0;
    // The lists stay owned by the record; walking one only moves its cursor.
    virtual PathList* GetLogList() const = 0;
    virtual PathList* GetFileList() const = 0;
};

class ConfigPlugin : public CIPluginConfig {
public:
    // Reads one child element of Plugins: names, paths and methods lower-cased, collect
    // paths expanded, patterns read only for enabled collect elements. Never fails; the
    // caller decides with IsValid whether the record is kept.
    static std::shared_ptr<ConfigPlugin> FromElement(const boost::property_tree::wptree& element);

    // A record runs only with a name, a non-zero order, a path and a target.
    bool IsValid() const;

    const std::wstring& GetName() const override { return m_wsName; }
    bool IsEnabled() const override { return m_bEnable; }
    int GetOrder() const override { return m_nOrder; }
    const std::wstring& GetPlatform() const override { return m_wsPlatform; }
    const std::wstring& GetMethod() const override { return m_wsMethod; }
    const std::wstring& GetPath() const override { return m_wsPath; }
    const std::wstring& GetTarget() const override { return m_wsTarget; }
    const std::wstring& GetOptions() const override { return m_wsOptions; }
    const std::wstring& GetLogFile() const override { return m_wsLogFile; }
    unsigned long GetTimeLimit() const override { return m_dwTimeLimit; }
    const std::wstring& GetCollectLogMethod() const override { return m_wsCollectLogMethod; }
    const std::wstring& GetCollectFileMethod() const override { return m_wsCollectFileMethod; }
    const std::wstring& GetCollectLogPath() const override { return m_wsCollectLogPath; }
    const std::wstring& GetCollectFilePath() const override { return m_wsCollectFilePath; }
    bool IsCollectLogEnabled() const override { return m_bCollectLogEnable; }
    bool IsCollectFileEnabled() const override { return m_bCollectFileEnable; }
    PathList* GetLogList() const override { return &m_logList; }
    PathList* GetFileList() const override { return &m_fileList; }

private:
    std::wstring m_wsName;
    bool m_bEnable = false;
    int m_nOrder = 0;
    std::wstring m_wsPlatform;
    std::wstring m_wsPath;
    std::wstring m_wsTarget;
    std::wstring m_wsOptions;
    std::wstring m_wsLogFile;
    unsigned long m_dwTimeLimit = 0;
    std::wstring m_wsMethod;
    std::wstring m_wsCollectLogMethod;
    std::wstring m_wsCollectFileMethod;
    std::wstring m_wsCollectLogPath;
    std::wstring m_wsCollectFilePath;
    bool m_bCollectLogEnable = false;
    bool m_bCollectFileEnable = false;
    mutable PathList m_logList;
    mutable PathList m_fileList;
};

// The longest time limit a step may have: a week, in seconds.
inline constexpr unsigned long kMaxTimeLimit = 604800;

// Reads a timeLimit attribute: empty is 0; otherwise only a whole number of decimal digits up
// to kMaxTimeLimit. False for anything else (the packer refuses such a configuration).
[[nodiscard]] bool ParseTimeLimit(const std::wstring& text, unsigned long& seconds);

// Fills the configuration's plug-in map from the Plugins element, one record per order.
// False when some record was invalid and dropped; a record whose order is already taken
// is dropped without changing the result.
[[nodiscard]] bool ReadPlugins(const boost::property_tree::wptree& plugins, WrapperConfig& config);

}  // namespace WREN
