#include "delivery/ReportDelivery.h"

#include <windows.h>

#include <cstdio>

#include "archive/SessionId.h"
#include "config/WrapperConfig.h"
#include "delivery/FtpUpload.h"
#include "delivery/HttpsUpload.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"
#include "foundation/UniqueHandle.h"
#include "process/ProcessUtility.h"
#include "run/ResultCode.h"
#include "run/WorkFolder.h"
#include "seal/Seal.h"

namespace {

constexpr const char kUploadResult[] = "UploadResult";

std::wstring ModulePath() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length < MAX_PATH ? length : 0);
}

[[nodiscard]] uint32_t CopyToFolder(const std::wstring& folder, const std::wstring& localArchive,
                                    const std::wstring& destination) {
    // A folder that cannot be made shows up as the copy's own failure.
    if (!FileExists(folder)) (void)CreateDirectoryRecursive(folder, true);

    if (::CopyFileW(localArchive.c_str(), destination.c_str(), FALSE)) {
        APP_LOG(LOG_NOTICE, "%s Copied %S to %S", kUploadResult, localArchive.c_str(), destination.c_str());
        std::printf("Copied the result to %s\n\n", WideToAnsi(GetFullPath(destination)).c_str());
        return RESULT_SUCCESS;
    }
    const DWORD error = ::GetLastError();
    // A copy cut short by a full disk can stay behind under the delivery name, where it would
    // pass for the report; the name is this run's own, so nothing older is lost.
    if ((error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) && ::DeleteFileW(destination.c_str()))
        APP_LOG(LOG_NOTICE, "%s Removed the incomplete copy %S", kUploadResult, destination.c_str());
    if (error == ERROR_PATH_NOT_FOUND) {
        APP_LOG(LOG_ERROR, "%s Cannot find path %S", kUploadResult, folder.c_str());
        std::printf("Copy failed: cannot find the folder %s.\n\n", WideToAnsi(folder).c_str());
    } else {
        APP_LOG(LOG_ERROR, "%s Error %lu copy %S to %S", kUploadResult, error, localArchive.c_str(),
                destination.c_str());
        std::printf("Copy to %s failed (error %lu).\n\n", WideToAnsi(destination).c_str(), error);
    }
    return RESULT_ARCHIVE_FAILED | (error & 0xFFFF);
}

// Opens a window with the copy selected; none for a copy in the program's own folder.
void ShowInExplorer(const std::wstring& destination) {
    const std::wstring destinationFolder = ComparableFolder(GetFullPath(destination));
    const std::wstring moduleFolder = ComparableFolder(ModulePath());
    APP_LOG(LOG_NOTICE, "%s wsRemoteFilePathFullFolder %S", kUploadResult, destinationFolder.c_str());
    APP_LOG(LOG_NOTICE, "%s wsModuleFolder %S", kUploadResult, moduleFolder.c_str());
    if (destinationFolder == moduleFolder) {
        APP_LOG(LOG_NOTICE, "%s wsRemoteFilePathFullFolder == wsModuleFolder == %S", kUploadResult,
                moduleFolder.c_str());
        return;
    }
    if (destination.empty()) return;

    std::wstring command = ExplorerCommand(destination);
    (void)ExpandFirstEnvVariable(command);
    APP_LOG(LOG_NOTICE, "%s show %S", kUploadResult, command.c_str());
    // Explorer runs on its own; nothing waits for it.
    UniqueKernelHandle process(LaunchProcess(command, nullptr, nullptr, nullptr));
    if (!process) {
        APP_LOG(LOG_ERROR, "%s Error %lu show %S with command [%S]", kUploadResult, ::GetLastError(),
                destination.c_str(), command.c_str());
        return;
    }
    std::printf("Showing %s in Explorer.\n\n", WideToAnsi(GetFullPath(destination)).c_str());
}

}  // namespace

std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return std::wstring();
    return name;
}

std::wstring DeliveryName(const std::wstring& computerName, const std::wstring& baseName) {
    return computerName + L"_" + baseName + L".zip";
}

std::wstring CopyDestination(const std::wstring& folder, const std::wstring& deliveryName) {
    if (folder.empty()) return std::wstring();
    if (folder.back() == L'\\') return folder + deliveryName;
    return folder + L"\\" + deliveryName;
}

std::wstring ComparableFolder(const std::wstring& fullPath) {
    std::wstring folder, file;
    if (!SplitPath(fullPath, folder, file)) return std::wstring();
    return ToLower(folder);
}

std::wstring ExplorerCommand(const std::wstring& file) {
    return L"\"%SYSTEMROOT%\\EXPLORER.EXE\" /N,/select,\"" + file + L"\"";
}

uint32_t UploadResult(const WrapperConfig& app) {
    APP_LOG(LOG_ENTER, "%s", kUploadResult);

    const std::wstring baseName = GetArchiveBaseName(app);
    const std::wstring archive = std::wstring(WorkFolder::kOutput) + L"\\" + baseName + L".zip";
    const bool sealing = !app.GetSealTo().empty();
    // Sealed, only the envelope goes out, under the delivery name and the envelope's suffix.
    const std::wstring localArchive = sealing ? app.GetSealedArchive() : archive;
    const std::wstring deliveryName = DeliveryName(ComputerName(), baseName) + (sealing ? kEnvelopeSuffix : L"");
    const std::wstring& copyFolder = app.GetUploadToDrive();
    const std::wstring destination = CopyDestination(copyFolder, deliveryName);
    uint32_t result = RESULT_SUCCESS;
    uint32_t copyResult = RESULT_SUCCESS;

    if (!FileExists(archive)) {
        // The run has said why; a copy, upload or seal of nothing would only blame the wrong stage.
        APP_LOG(LOG_ERROR, "%s No result archive %S: nothing delivered", kUploadResult, archive.c_str());
        std::printf("No result archive was made: nothing is copied, uploaded or shown.\n\n");
        APP_LOG(LOG_LEAVE, "%s", kUploadResult);
        return RESULT_ARCHIVE_FAILED;
    }
    std::printf("Packing files...\n\n");
    // Whatever the ways do, this file stays where the run left it.
    std::printf("Result archive: %s\n\n", WideToAnsi(GetFullPath(archive)).c_str());
    if (sealing && localArchive.empty()) {
        // Never the plain archive instead: nothing leaves the machine.
        APP_LOG(LOG_ERROR, "%s The archive is not sealed: nothing delivered", kUploadResult);
        std::printf("The result was not sealed: nothing is copied, uploaded or shown.\n\n");
        APP_LOG(LOG_LEAVE, "%s", kUploadResult);
        return RESULT_SEAL_FAILED;
    }
    if (sealing) std::printf("Delivering the sealed result: %s\n\n", WideToAnsi(GetFullPath(localArchive)).c_str());

    bool copied = false;
    if (copyFolder.empty()) {
        APP_LOG(LOG_NOTICE, "%s Report through network drive disabled", kUploadResult);
        std::printf("Copy to a folder: disabled.\n\n");
    } else {
        copyResult = CopyToFolder(copyFolder, localArchive, destination);
        copied = copyResult == RESULT_SUCCESS;
        MergeResult(result, copyResult);
    }

    if (app.GetFtpIP().empty()) {
        APP_LOG(LOG_NOTICE, "%s Report through FTP disabled", kUploadResult);
        std::printf("FTP upload: disabled.\n\n");
    } else {
        MergeResult(result, FtpUpload(app, localArchive, deliveryName));
    }

    if (app.GetHttpsUrl().empty()) {
        APP_LOG(LOG_NOTICE, "%s Report through HTTPS disabled", kUploadResult);
        std::printf("HTTPS upload: disabled.\n\n");
    } else {
        MergeResult(result, HttpsUpload(app, localArchive, deliveryName));
    }
    // The copy is the way a support engineer looks at first: its failure names the stage, also
    // beside a network failure whose code is the greater number.
    if (IsFailure(copyResult)) result = copyResult;

    // With a reboot pending the window would not outlive the run; a copy that failed is no
    // file to show.
    if (copied && !app.GetRebootNeeded()) ShowInExplorer(destination);

    APP_LOG(LOG_LEAVE, "%s", kUploadResult);
    return result;
}
