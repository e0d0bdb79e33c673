#pragma once
// Path and wide-string helpers shared by every subsystem.
#include <windows.h>
#include <functional>
#include <string>

#include "foundation/ReparsePath.h"

enum ErrorTypeRemoveDirectoryRecursive {
    RemoveSubFolderFailed = 0,
    ClearReadOnlyFailed = 1,
    RemoveFolderFailed = 2,
    DeleteFileFailed = 3,
};

// Opens a file so that reading through the handle leaves its access and write times alone.
HANDLE CreateFileWNonInvasive(const wchar_t* fileName, DWORD desiredAccess,
                              LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                              DWORD flagsAndAttributes);

// Creates every folder of the path ("\" or "/" separated). With continueOnError a failed
// level is logged and skipped; without it the first failure ends the walk with false.
bool CreateDirectoryRecursive(const std::wstring& path, bool continueOnError);

// Deletes a folder tree, never anything a link leads to. Junctions and symbolic links inside it
// are removed as links, the walk never enters them, and every folder is held while it is
// emptied, so none can be swapped for a link meanwhile. A folder that is a link, the one it
// starts at included, or a link the system would delete only through (Wine follows a symbolic
// link to a file), stops the walk: false, with kErrorStoppedOnLink as the last error and the
// link's path in *linkedPath when given. attributes answers for each folder before it is entered.
bool RemoveDirectoryRecursiveW(const std::wstring& folder, std::wstring* linkedPath = nullptr,
                               const AttributesFn& attributes = FileAttributesOf);

// Deletes a folder tree as RemoveDirectoryRecursiveW does, except the entries keep() accepts
// (given their path, folder + "\" + name at each level) and the folders that hold them. True
// when everything else is gone.
bool RemoveDirectoryRecursiveExcept(const std::wstring& folder, const std::function<bool(const std::wstring&)>& keep,
                                    std::wstring* linkedPath = nullptr,
                                    const AttributesFn& attributes = FileAttributesOf);

// The first character of text that Windows refuses in a file name (\ / : * ? " < > | and the
// control characters), or 0 when there is none.
wchar_t FirstRefusedFileNameCharacter(const std::wstring& text);

// Writes all of data, going on after a short write (as a nearly full disk gives): the call that
// cannot go on fails with the system's reason (ERROR_DISK_FULL). False with the thread's last
// error set; a write that takes nothing and reports no error sets ERROR_WRITE_FAULT.
bool WriteFully(HANDLE file, const void* data, size_t size);

bool FileExists(const std::wstring& path);

// Changes the current directory for the lifetime of the object.
class CurrentDirectoryScope {
public:
    explicit CurrentDirectoryScope(const std::wstring& target);
    ~CurrentDirectoryScope();
    CurrentDirectoryScope(const CurrentDirectoryScope&) = delete;
    CurrentDirectoryScope& operator=(const CurrentDirectoryScope&) = delete;
    bool Changed() const { return m_bChanged; }

private:
    std::wstring m_wsSaved;
    bool m_bChanged = false;
};

std::wstring GetCurrentDir();
std::wstring GetFullPath(const std::wstring& path);

std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);

std::wstring ToLower(const std::wstring& text);

std::wstring GetEnvVariable(const std::wstring& name);
bool ExpandFirstEnvVariable(std::wstring& text);

// Whether the system maps the file name to a device (CON, NUL, COM1, CONIN$, ...) in any folder
// and with any extension. The superscript digits 1, 2 and 3 count as digits there (COM\u00b9).
bool IsDosDeviceName(const std::wstring& name);

bool SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& file);
bool FileNameOfPath(const std::wstring& path, std::wstring& file);
