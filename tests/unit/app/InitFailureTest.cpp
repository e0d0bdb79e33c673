// The line that says why initialization failed, and why earlier archives could not be moved.
#include <gtest/gtest.h>

#include "app/InitFailure.h"
#include "app/RunFolder.h"

namespace {

// Sets why and other after MakePayloadFailure, which does not take them, so that a table row can
// describe a whole failure in one expression.
PayloadFailure Failure(PayloadProblem problem, DWORD error, const std::wstring& subject, const std::string& why = "",
                       const std::wstring& other = L"", int code = 0) {
    PayloadFailure failure = MakePayloadFailure(problem, error, subject, code);
    failure.why = why;
    failure.other = other;
    return failure;
}

TEST(InitFailureText, SaysWhichOfPayloadDamageNamesAndRoomItWas) {
    const std::wstring tool = L"Z:\\case-4711\\Tidewell.exe";
    const std::wstring real = L"Z:\\case-4711\\QuillVaren WrenfieldSafeguard\\Real.7z";
    // CannotWrite is told apart by its system error: 112 and 39 both mean a full disk, 5 a missing
    // right, and another code such as 3 gets the general wording. Damaged quotes the entry and the
    // reason when there is a subject, and the 7z code when there is none, so the 3 in the CRC row
    // does not show. NameRefused names two entries when other is set, and otherwise one with its
    // reason.
    const struct {
        PayloadFailure failure;
        std::wstring text;
    } cases[] = {
        {Failure(PayloadProblem::NotFound, 0, tool),
         L"No payload found in Z:\\case-4711\\Tidewell.exe: this copy of the tool carries nothing to run."},
        {Failure(PayloadProblem::OwnFileUnreadable, 32, tool),
         L"The tool cannot read its own file Z:\\case-4711\\Tidewell.exe (system error 32)."},
        {Failure(PayloadProblem::CannotWrite, ERROR_DISK_FULL, real),
         L"No room on the disk for " + real + L" (system error 112)."},
        {Failure(PayloadProblem::CannotWrite, ERROR_HANDLE_DISK_FULL, real),
         L"No room on the disk for " + real + L" (system error 39)."},
        {Failure(PayloadProblem::CannotWrite, ERROR_ACCESS_DENIED, real),
         L"No right to write " + real + L" (system error 5)."},
        {Failure(PayloadProblem::CannotWrite, ERROR_PATH_NOT_FOUND, real),
         L"Cannot write " + real + L" (system error 3)."},
        {Failure(PayloadProblem::Damaged, 0, L"", "", L"", 6),
         L"The payload is damaged (7z error 6): the tool's file was cut short or changed; use a fresh copy."},
        {Failure(PayloadProblem::Damaged, 0, L"FW_WREN/db/x.dat", "fails its CRC check", L"", 3),
         L"The payload is damaged (\"FW_WREN/db/x.dat\" fails its CRC check): the tool's file was cut short or "
         L"changed; use a fresh copy."},
        {Failure(PayloadProblem::NameRefused, 0, L"FW_WREN/nul.txt", "a device name"),
         L"The payload holds a name Windows refuses: \"FW_WREN/nul.txt\" (a device name)."},
        {Failure(PayloadProblem::NameRefused, 0, L"d/A.TXT", "", L"d/a.txt"),
         L"The payload holds names Windows takes for one file: \"d/A.TXT\" and \"d/a.txt\"."},
        {Failure(PayloadProblem::NoMemory, 0, L""), L"Not enough memory to extract the payload."},
        {Failure(PayloadProblem::None, 0, L""), L""},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every wrong text.
    for (const auto& c : cases) EXPECT_EQ(PayloadFailureText(c.failure), c.text);
}

// The inputs are plain numbers, so states such as a full disk are tested without having to be
// produced.
TEST(ResultsFolderProblem, NamesWhatKeepsTheEarlierArchivesInPlace) {
    const struct {
        // The attributes found at the folder's path and the error that goes with them, in the
        // order the rows give them. INVALID_FILE_ATTRIBUTES stands for no readable folder, and
        // there the error decides the text. The link row also has the directory bit set, so
        // testing for a directory alone would let it pass as good.
        DWORD attributes, error;
        std::wstring problem;
    } cases[] = {
        {FILE_ATTRIBUTE_DIRECTORY, 0, L""},
        {FILE_ATTRIBUTE_ARCHIVE, ERROR_ALREADY_EXISTS, L"a file of that name is in the way"},
        {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, L"it is a link to another place"},
        {INVALID_FILE_ATTRIBUTES, ERROR_DISK_FULL, L"no room on the disk"},
        {INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED, L"no right to create it"},
        {INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND, L"it cannot be created, system error 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResultsFolderProblem(c.attributes, c.error), c.problem);
}

}  // namespace
