#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.
#include <string>

class TempDir {
public:
    explicit TempDir(const std::wstring& tag = L"tw");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::wstring operator/(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// Small file helpers for tests.
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);

// Runs the body with the current directory set to folder, then restores it.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const std::wstring& folder);
    ~ScopedCurrentDir();
private:
    std::wstring m_saved;
};
