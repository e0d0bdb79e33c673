#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "foundation/FileUtility.h"
#include "payload/EntryFile.h"
#include "payload/OutputFolders.h"
#include "support/TempDir.h"

// A file created inside its folder's open handle knows no path limit, but the rest of the tool
// (and the next run's wipe) reaches files by their whole paths: one that Windows' CreateFileW
// would refuse for its length must not be created either way. Relative paths, as the tool
// extracts into its work folder below the current directory.
TEST(WriteEntryFile, RefusesAFilePastTheWin32PathLimitAsTheWholePathDoes) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.Path());
    const std::wstring folder = std::wstring(90, L'd') + L"/" + std::wstring(90, L'e');
    ASSERT_TRUE(CreateDirectoryRecursive(folder, false));
    const size_t base = GetFullPath(folder).size() + 1;  // the folder and a separator
    ASSERT_LT(base + 20, size_t(MAX_PATH));

    const size_t lengths[] = {MAX_PATH - 1, MAX_PATH, MAX_PATH + 40};
    std::vector<OutputPath> outputs;
    for (size_t full : lengths) {
        OutputPath output;
        output.path = folder + L"/" + std::wstring(full - base - 4, L'f') + L".txt";
        ASSERT_EQ(GetFullPath(output.path).size(), full);
        outputs.push_back(output);
    }
    OutputFolders folders;
    folders.Attach(outputs);

    const unsigned char data[] = "bytes";
    for (size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_NE(outputs[i].folder, nullptr) << "the folder-relative create is open to " << lengths[i];
        const EntryFileResult result = WriteEntryFile(outputs[i], data, 5, 0);
        const bool fits = lengths[i] < MAX_PATH;
        EXPECT_EQ(result.ok, fits) << lengths[i];
        if (!fits) {
            EXPECT_EQ(result.step, FailureStep::Create) << lengths[i];
            EXPECT_EQ(result.systemError, DWORD(ERROR_PATH_NOT_FOUND)) << lengths[i];
        }
        // Wine reaches any length by the whole path: nothing was created past the limit.
        EXPECT_EQ(FileExists(outputs[i].path), fits) << lengths[i];
    }
}
