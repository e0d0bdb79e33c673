#include "app/TidewellWrap.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "app/CmdLineParser.h"
#include "app/ResultCode.h"
#include "app/WorkFolder.h"
#include "app/WrapperApp.h"
#include "foundation/FileUtility.h"
#include "foundation/Log.h"

namespace {

constexpr int kVersionBuild = 61;
constexpr int kVersionRevision = 1081;
constexpr DWORD kClosePauseMs = 15000;

bool WantsUsage(const CCmdLineParser& parser) {
    return parser.HasOption(L"H") || parser.HasOption(L"HELP") || parser.HasOption(L"?");
}

// With NOSFX the extracted tree next to the program is used, wherever it was started from.
void ChangeToProgramFolder(const wchar_t* programPath) {
    const std::wstring path = programPath ? programPath : L"";
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) return;
    const std::wstring folder = path.substr(0, slash + 1);
    APP_LOG(LOG_TRACE, "SetCurrentDirectory to %s", WideToAnsi(folder).c_str());
    ::SetCurrentDirectoryW(folder.c_str());
}

}  // namespace

void PrintBanner() {
    std::printf("+----------------------------------------------------+\n");
    std::printf("|                                                    |\n");
    std::printf("|          Wrenfield Safeguard 1.2.%d.%d           |\n", kVersionBuild,
                kVersionRevision);
    std::printf("|                                                    |\n");
    std::printf("|     Copyright (c) QuillVaren. All rights reserved. |\n");
    std::printf("+----------------------------------------------------+\n");
}

uint32_t RunTidewell(int argc, wchar_t** argv, const wchar_t* commandLine, const RunHooks& hooks) {
    const wchar_t* programPath = argc > 0 ? argv[0] : L"";

    PrintBanner();
    // Declared first so it is destroyed last; without it the mute log takes every line.
    std::unique_ptr<CLog> log(new (std::nothrow) CLog(0xFFFFFFFF, WorkFolder::kLogFileAnsi, LOG_CAT_APP));
    APP_LOG(LOG_TRACE, "Support tool started...");
    (void)programPath;

    auto parser = std::make_unique<CCmdLineParser>(commandLine);
    auto finish = [&](uint32_t result) {
        std::fflush(stdout);
        return result;
    };

    if (WantsUsage(*parser)) {
        parser->ShowUsage();
        return finish(RESULT_EARLY_END);
    }

    if (parser->HasOption(L"NOSFX")) ChangeToProgramFolder(programPath);

    std::printf("Starting...\n\n");
    auto app = std::make_unique<WrapperAPP>();

    if (!app->Initialize(*parser)) {
        std::printf("Initialization failed.\n\n");
        APP_LOG(LOG_TRACE, "Wrapper initialize failed");
        return finish(RESULT_INIT_FAILED);
    }

    uint32_t result = RESULT_SUCCESS;
    MergeResult(result, app->Run(*parser));

    if (!parser->HasOption(L"DIRECTCLOSE")) {
        std::printf("The console will be automatically closed in 15 seconds...\n\n");
        std::fflush(stdout);
        hooks.sleep(kClosePauseMs);
    }

    APP_LOG(LOG_TRACE, "Finished with exit code = %d", static_cast<int>(result));
    app.reset();
    parser.reset();
    return finish(result);
}
