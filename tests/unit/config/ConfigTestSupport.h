#pragma once
// Small helpers shared by the configuration tests.
#include <string>
#include <vector>

#include "config/WrapperConfig.h"

// Every record of the configuration, walked through its cursor.
inline std::vector<WREN::CIPluginConfig*> WalkPlugins(WrapperConfig& config) {
    std::vector<WREN::CIPluginConfig*> records;
    WREN::CIPluginConfig* record = nullptr;
    for (bool more = config.GetFirstPlugin(record); more; more = config.GetNextPlugin(record))
        records.push_back(record);
    return records;
}

inline std::vector<std::wstring> Patterns(WREN::ICollected* list) {
    std::vector<std::wstring> patterns;
    std::wstring pattern;
    for (bool more = list->GetFirstPath(pattern); more; more = list->GetNextPath(pattern))
        patterns.push_back(pattern);
    return patterns;
}
