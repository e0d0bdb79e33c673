// Finding a junction or link on the way from a trusted folder to the folder the scanner's
// session names, with the file system played by a table of attributes.
#include <gtest/gtest.h>

#include <map>

#include "foundation/FileUtility.h"
#include "foundation/ReparsePath.h"

namespace {

constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD kLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

TEST(FirstReparsePoint, NamesTheFirstLinkBelowTheBaseOnTheWay) {
    const std::map<std::wstring, DWORD> tree = {
        {L"T\\WREN", kLink},  // the base itself is not examined
        {L"T\\WREN\\log", kDir},
        {L"T\\WREN\\log\\Scan_1", kDir},
        {L"T\\WREN\\log\\Scan_1\\sourcing", kDir},
        {L"T\\WREN\\log\\Linked", kLink},
        {L"T\\WREN\\log\\Linked\\sourcing", kDir},
        {L"T\\WREN\\log\\Scan_2", kDir},
        {L"T\\WREN\\log\\Scan_2\\sourcing", kLink},
        {L"T\\WREN\\log\\Scan_2\\file.log", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
        {L"T\\Other", kDir},
        {L"T\\Other\\log", kLink},
        {L"T\\Other\\log\\Scan_1", kDir},
    };
    const AttributesFn attributes = [&tree](const std::wstring& path) {
        const auto found = tree.find(path);
        return found == tree.end() ? INVALID_FILE_ATTRIBUTES : found->second;
    };
    const struct {
        const wchar_t *base, *relative, *link;
    } cases[] = {
        {L"T\\WREN", L"log\\Scan_1", L""},
        {L"T\\WREN", L"log\\Scan_1\\sourcing", L""},
        {L"T\\WREN", L"log\\Linked", L"T\\WREN\\log\\Linked"},
        {L"T\\WREN", L"log/Linked/sourcing", L"T\\WREN\\log\\Linked"},
        {L"T\\WREN", L"log\\Scan_2\\sourcing", L"T\\WREN\\log\\Scan_2\\sourcing"},
        {L"T\\WREN", L"log\\Scan_2\\file.log", L"T\\WREN\\log\\Scan_2\\file.log"},
        {L"T\\Other", L"log\\Scan_1", L"T\\Other\\log"},
        {L"T\\WREN", L".\\log\\\\Linked", L"T\\WREN\\log\\Linked"},
        // Nothing below a missing folder can be reached.
        {L"T\\WREN", L"log\\Missing\\Linked", L""},
        {L"T\\WREN", L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::wstring(c.link), FirstReparsePoint(c.base, c.relative, attributes))
            << WideToAnsi(c.base) << " " << WideToAnsi(c.relative);
}

}  // namespace
