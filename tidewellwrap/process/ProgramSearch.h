#pragma once
// Finding a plug-in's program by its full path before it is started. A name without a folder
// (regedit.exe) is looked for in the plug-in's folder, then in the system folders, then in the
// absolute folders of PATH. The process-creation search is never used: it looks in the tool's
// own folder first, which is usually Downloads or a share where anyone may drop a regedit.exe
// that would then run with the tool's administrator rights.
#include <functional>
#include <string>
#include <vector>

// What a folder is, whatever its spelling (see FolderIdentity); the folder's text when empty.
using ResolveFolderFn = std::function<std::wstring(const std::wstring& folder)>;

struct ProgramSearchPlaces {
    std::wstring pluginFolder;
    std::vector<std::wstring> systemFolders;    // in order: the system folder, the Windows folder
    std::wstring pathVariable;                  // PATH as the environment holds it
    std::vector<std::wstring> excludedFolders;  // never searched: the tool's own folder, the current folder
    // PATH entries and excluded folders are compared by identity, so that another spelling of an
    // excluded folder ("C:\tool\.", "C:\x\..\tool", "\\?\C:\tool", an 8.3 short name, a link to it)
    // is excluded too.
    ResolveFolderFn resolveFolder;
};

// The folder's full path ("." and ".." resolved, "/" made "\", a "\\?\" or "\\.\" prefix dropped)
// with the long name of every part that has one (8.3 short names expanded); the full path alone
// when the folder does not exist.
std::wstring ResolvedFolder(const std::wstring& folder);

// The same text for every path of one folder: its volume and file index when it can be opened
// (links and junctions lead to their target), its ResolvedFolder otherwise.
std::wstring FolderIdentity(const std::wstring& folder);

// Whether a path names an existing file (not a folder).
using IsFileFn = std::function<bool(const std::wstring& path)>;

// The folders a bare name is looked for in, in order: the plug-in's folder, the system folders,
// then every absolute PATH entry (quotes removed) that is not an excluded folder. Relative
// entries (".", "bin", "\tools", "C:tools") would depend on the current folder and are dropped.
std::vector<std::wstring> ProgramSearchFolders(const ProgramSearchPlaces& places);

// The full path of the program that name stands for, or empty when there is none:
// - a bare name is looked for in ProgramSearchFolders, each folder tried with the name as given
//   and then, when the name has no extension, with ".exe" added;
// - a name with a folder part is taken from the plug-in's folder (relative) or as it is
//   (absolute), with the same ".exe" rule, and never searched for.
std::wstring FindPluginProgram(const std::wstring& name, const ProgramSearchPlaces& places, const IsFileFn& isFile);

// The places of this process for a plug-in in pluginFolder.
ProgramSearchPlaces CurrentProgramSearchPlaces(const std::wstring& pluginFolder);

// FindPluginProgram over this process's places and the real file system.
std::wstring ResolvePluginProgram(const std::wstring& name, const std::wstring& pluginFolder);

// The program name with its environment variables (%ProgramFiles%\Diag\diag.exe) expanded, as a
// program installed on the machine is named; a name without "%" as it is. False (logged) when
// the expansion fails or passes the system's limit of 32,767 characters.
[[nodiscard]] bool ExpandProgramName(const std::wstring& name, std::wstring& expanded);

// The path a plug-in's program is started or looked for by, for messages: the expanded name
// when it is a full path, else the plug-in's folder and the name.
std::wstring PluginProgramPath(const std::wstring& name, const std::wstring& pluginFolder);
