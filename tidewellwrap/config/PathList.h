#pragma once
// A plug-in's list of collect patterns, walked with a cursor of its own.
#include <string>
#include <vector>

#include "config/CollectLimits.h"

namespace WREN {

class ICollected {
public:
    virtual ~ICollected() = default;
    // Starts a walk: the first pattern, false when the list is empty.
    virtual bool GetFirstPath(std::wstring& path) = 0;
    // The next pattern of the walk, false at the end.
    virtual bool GetNextPath(std::wstring& path) = 0;
    // What the collection may take, all its patterns together.
    virtual const CollectLimits& GetLimits() const {
        static const CollectLimits kNone;
        return kNone;
    }
};

class PathList : public ICollected {
public:
    bool GetFirstPath(std::wstring& path) override;
    bool GetNextPath(std::wstring& path) override;

    void Append(const std::wstring& path) { m_paths.push_back(path); }
    size_t Count() const { return m_paths.size(); }
    const CollectLimits& GetLimits() const override { return m_limits; }
    void SetLimits(const CollectLimits& limits) { m_limits = limits; }

private:
    std::vector<std::wstring> m_paths;
    size_t m_nCursor = 0;  // index of the entry handed out last; a walk begins at GetFirstPath
    bool m_bWalking = false;
    CollectLimits m_limits;
};

}  // namespace WREN
