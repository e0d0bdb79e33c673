#pragma once
// The result archive as the collect steps see it.
#include <string>

namespace WREN {

class IArchive {
public:
    virtual ~IArchive() = default;

    // Adds every file matching the pattern (wildcards in its last element only) under the
    // folder inside the archive (empty: top level). 1 when every match was added, else 0.
    [[nodiscard]] virtual int Pack(const std::wstring& pattern, const std::wstring& folder) = 0;
};

}  // namespace WREN
