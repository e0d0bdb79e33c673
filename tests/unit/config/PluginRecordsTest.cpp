// Plug-in records: normalisation, validity, ordering, patterns and look-up.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/property_tree/ptree.hpp>

#include "config/ConfigText.h"
#include "config/PluginConfig.h"
#include "foundation/FileUtility.h"
#include "unit/config/ConfigTestSupport.h"

namespace {

// Reads a Plugins element holding the given children into config; returns ReadPlugins' result.
bool ReadInto(const std::string& children, WrapperConfig& config) {
    ConfigText::Tree tree;
    EXPECT_TRUE(ConfigText::ParseXml("<Plugins>" + children + "</Plugins>", tree)) << children;
    const ConfigText::Tree* plugins = ConfigText::FindFirst(tree, L"Plugins");
    return plugins && WREN::ReadPlugins(*plugins, config);
}

std::string Plugin(const std::string& name, const std::string& order, const std::string& inner = "") {
    return "<Plugin name=\"" + name + "\" enable=\"true\" order=\"" + order + "\">"
           "<Execute path=\"Folder\">tool.exe</Execute>" + inner + "</Plugin>";
}

std::vector<std::wstring> Names(WrapperConfig& config) {
    std::vector<std::wstring> names;
    for (auto* record : WalkPlugins(config)) names.push_back(record->GetName());
    return names;
}

struct OrderCase {
    const char* label;
    std::vector<std::string> orders;  // record i is named "p<i>"
    std::vector<std::wstring> expectedNames;
    bool expectedResult;
};

TEST(PluginOrder, RecordsRunByOrderReadAsUnsigned) {
    const OrderCase cases[] = {
        {"negative last", {"-1", "5", "2"}, {L"p2", L"p1", L"p0"}, true},
        {"two negatives after positives", {"-2", "-1", "3"}, {L"p2", L"p0", L"p1"}, true},
        {"duplicate: first in document stays", {"3", "3", "1"}, {L"p2", L"p0"}, true},
        {"duplicate negative", {"-4", "7", "-4"}, {L"p1", L"p0"}, true},
        {"extremes", {"2147483647", "-2147483648", "1"}, {L"p2", L"p0", L"p1"}, true},
        {"blanks around the order", {" 4 ", "2"}, {L"p1", L"p0"}, true},
        {"zero is invalid", {"0", "1"}, {L"p1"}, false},
        {"not a number is invalid", {"abc", "1x", "0x2", "9"}, {L"p3"}, false},
        {"empty order is invalid", {"", "1"}, {L"p1"}, false},
        {"beyond 32 bits signed is invalid", {"4294967295", "2"}, {L"p1"}, false},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string children;
        for (size_t i = 0; i < c.orders.size(); ++i) children += Plugin("p" + std::to_string(i), c.orders[i]);
        WrapperConfig config;
        EXPECT_EQ(ReadInto(children, config), c.expectedResult);
        EXPECT_EQ(Names(config), c.expectedNames);
    }
}

TEST(PluginOrder, AbsentOrderAttributeIsInvalid) {
    WrapperConfig config;
    EXPECT_FALSE(ReadInto("<Plugin name=\"a\" enable=\"true\"><Execute path=\"F\">t.exe</Execute></Plugin>" +
                              Plugin("b", "1"),
                          config));
    EXPECT_EQ(Names(config), std::vector<std::wstring>{L"b"});
}

TEST(PluginValidity, RecordsWithoutNameOrderPathOrTargetAreDropped) {
    struct Case {
        const char* label;
        std::string element;
        bool kept;
    };
    const Case cases[] = {
        {"complete", "<P name=\"a\" order=\"1\"><Execute path=\"x\">t.exe</Execute></P>", true},
        {"disabled still kept", "<P name=\"a\" order=\"1\" enable=\"false\"><Execute path=\"x\">t</Execute></P>", true},
        {"no name", "<P order=\"1\"><Execute path=\"x\">t.exe</Execute></P>", false},
        {"empty name", "<P name=\"\" order=\"1\"><Execute path=\"x\">t.exe</Execute></P>", false},
        {"empty target", "<P name=\"a\" order=\"1\"><Execute path=\"x\"></Execute></P>", false},
        {"blank target", "<P name=\"a\" order=\"1\"><Execute path=\"x\">  \n </Execute></P>", false},
        {"no path", "<P name=\"a\" order=\"1\"><Execute>t.exe</Execute></P>", false},
        {"empty path", "<P name=\"a\" order=\"1\"><Execute path=\"\">t.exe</Execute></P>", false},
        {"no Execute", "<P name=\"a\" order=\"1\"/>", false},
        {"no attributes", "<Junk/>", false},
        {"text only", "<Note>hello</Note>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WrapperConfig config;
        EXPECT_EQ(ReadInto(c.element, config), c.kept);
        EXPECT_EQ(WalkPlugins(config).size(), c.kept ? 1u : 0u);
    }
}

TEST(PluginRecord, NamesPathsAndMethodsAreLowerCasedEverythingElseAsWritten) {
    WrapperConfig config;
    ASSERT_TRUE(ReadInto(
        "<AnyName name=\"MiXeD Case\" enable=\"true\" order=\"12\">"
        "<Execute path=\"FW_WREN\\Sub\" method=\"TorvikGUI\" options=\" /Quiet  /LOG=A.TXT \" "
        "platform=\"x86;X64\" logfile=\"Out.LOG\">  Tool.EXE  </Execute>"
        "<CollectLog enable=\"true\" method=\"Torvik\" path=\"C:\\Plain\\Path\"><Log>ScoutLOG/*.TXT</Log></CollectLog>"
        "<CollectFile enable=\"true\" method=\"FolderCollector\"><File>Sample/*.BIN</File></CollectFile>"
        "</AnyName>",
        config));
    const auto records = WalkPlugins(config);
    ASSERT_EQ(records.size(), 1u);
    const WREN::CIPluginConfig& r = *records[0];
    EXPECT_EQ(r.GetName(), L"mixed case");
    EXPECT_TRUE(r.IsEnabled());
    EXPECT_EQ(r.GetOrder(), 12);
    EXPECT_EQ(r.GetTarget(), L"Tool.EXE");
    EXPECT_EQ(r.GetPath(), L"fw_wren\\sub");
    EXPECT_EQ(r.GetMethod(), L"torvikgui");
    EXPECT_EQ(r.GetOptions(), L" /Quiet  /LOG=A.TXT ");
    EXPECT_EQ(r.GetPlatform(), L"x86;X64");
    EXPECT_EQ(r.GetLogFile(), L"Out.LOG");
    EXPECT_EQ(r.GetCollectLogMethod(), L"torvik");
    EXPECT_EQ(r.GetCollectLogPath(), L"c:\\plain\\path");
    EXPECT_EQ(r.GetCollectFileMethod(), L"foldercollector");
    EXPECT_EQ(r.GetCollectFilePath(), L"");
    EXPECT_EQ(Patterns(r.GetLogList()), std::vector<std::wstring>{L"ScoutLOG/*.TXT"});
    EXPECT_EQ(Patterns(r.GetFileList()), std::vector<std::wstring>{L"Sample/*.BIN"});
}

TEST(PluginRecord, OnlyExactTrueEnables) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"True", false}, {"1", false}, {"", false}, {"yes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WrapperConfig config;
        ASSERT_TRUE(ReadInto(std::string("<P name=\"a\" order=\"1\" enable=\"") + c.first +
                                 "\"><Execute path=\"x\">t</Execute>"
                                 "<CollectLog enable=\"" + c.first + "\"><Log>l</Log></CollectLog>"
                                 "<CollectFile enable=\"" + c.first + "\"><File>f</File></CollectFile></P>",
                             config));
        const auto records = WalkPlugins(config);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->IsEnabled(), c.second);
        EXPECT_EQ(records[0]->IsCollectLogEnabled(), c.second);
        EXPECT_EQ(records[0]->IsCollectFileEnabled(), c.second);
        EXPECT_EQ(Patterns(records[0]->GetLogList()).size(), c.second ? 1u : 0u);
    }
}

TEST(PluginRecord, CollectPathExpandsItsFirstVariableAfterLowerCasing) {
    ::SetEnvironmentVariableW(L"TW_CFG_A", L"C:\\Alpha Dir");
    ::SetEnvironmentVariableW(L"TW_CFG_B", L"Beta");
    ::SetEnvironmentVariableW(L"TW_CFG_UNSET", nullptr);
    const std::wstring temp = GetEnvVariable(L"TEMP");
    ASSERT_FALSE(temp.empty());
    const std::pair<const char*, std::wstring> cases[] = {
        {"%temp%\\QuillVaren\\WREN", temp + L"\\quillvaren\\wren"},
        {"%TEMP%\\X", temp + L"\\x"},
        {"%TW_CFG_UNSET%\\Logs", L"%tw_cfg_unset%\\logs"},
        {"%TW_CFG_A%\\%TW_CFG_B%\\X", L"C:\\Alpha Dir\\%tw_cfg_b%\\x"},
        {"Logs\\%TW_CFG_B%", L"logs\\Beta"},
        {"%unclosed\\Path", L"%unclosed\\path"},
        {"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WrapperConfig config;
        ASSERT_TRUE(ReadInto(std::string("<P name=\"a\" order=\"1\"><Execute path=\"x\">t</Execute>"
                                         "<CollectLog enable=\"true\" path=\"") + c.first + "\"/>"
                                 "<CollectFile enable=\"true\" path=\"" + c.first + "\"/></P>",
                             config));
        const auto records = WalkPlugins(config);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->GetCollectLogPath(), c.second);
        EXPECT_EQ(records[0]->GetCollectFilePath(), c.second);
    }
    ::SetEnvironmentVariableW(L"TW_CFG_A", nullptr);
    ::SetEnvironmentVariableW(L"TW_CFG_B", nullptr);
}

TEST(PluginRecord, DisabledCollectElementContributesNothing) {
    WrapperConfig config;
    ASSERT_TRUE(ReadInto(Plugin("a", "1",
                                "<CollectLog enable=\"false\" method=\"reboot\" path=\"%temp%\\x\">"
                                "<Log>*.log</Log><Log>*.txt</Log></CollectLog>"
                                "<CollectFile method=\"Nonsense\"><File>*</File></CollectFile>"),
                         config));
    const auto records = WalkPlugins(config);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0]->IsCollectLogEnabled());
    EXPECT_EQ(records[0]->GetCollectLogMethod(), L"");
    EXPECT_EQ(records[0]->GetCollectLogPath(), L"");
    EXPECT_EQ(records[0]->GetCollectFileMethod(), L"");
    EXPECT_TRUE(Patterns(records[0]->GetLogList()).empty());
    EXPECT_TRUE(Patterns(records[0]->GetFileList()).empty());
}

TEST(PluginRecord, PatternsAreNonEmptyChildrenOfTheFirstCollectElementInOrder) {
    WrapperConfig config;
    ASSERT_TRUE(ReadInto(Plugin("a", "1",
                                "<CollectLog enable=\"true\" method=\"m\">"
                                "<Log>first/*.log</Log><Log></Log><Log>   </Log><!-- skipped -->"
                                "<File>named File/*.txt</File><Anything>  last  one </Anything></CollectLog>"
                                "<CollectLog enable=\"true\"><Log>second element</Log></CollectLog>"),
                         config));
    const auto records = WalkPlugins(config);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Patterns(records[0]->GetLogList()),
              (std::vector<std::wstring>{L"first/*.log", L"named File/*.txt", L"last one"}));
}

TEST(PathList, CursorWalksOnlyFromTheFirstEntry) {
    WREN::PathList list;
    std::wstring path = L"untouched";
    EXPECT_FALSE(list.GetFirstPath(path));
    EXPECT_FALSE(list.GetNextPath(path));
    EXPECT_EQ(path, L"untouched");

    list.Append(L"a");
    list.Append(L"b");
    EXPECT_FALSE(list.GetNextPath(path)) << "a walk starts with GetFirstPath";
    ASSERT_TRUE(list.GetFirstPath(path));
    EXPECT_EQ(path, L"a");
    ASSERT_TRUE(list.GetNextPath(path));
    EXPECT_EQ(path, L"b");
    EXPECT_FALSE(list.GetNextPath(path));
    EXPECT_FALSE(list.GetNextPath(path));
    ASSERT_TRUE(list.GetFirstPath(path));
    EXPECT_EQ(path, L"a");
}

TEST(PluginLookup, FindPluginTakesTheFirstRecordInOrderByExactName) {
    WrapperConfig config;
    ASSERT_TRUE(ReadInto("<P name=\"Scan\" order=\"9\"><Execute path=\"late\">t</Execute></P>"
                         "<P name=\"scan\" order=\"4\"><Execute path=\"early\">t</Execute></P>"
                         "<P name=\"other\" order=\"-1\"><Execute path=\"o\">t</Execute></P>",
                         config));
    WREN::CIPluginConfig* found = config.FindPlugin(L"scan");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetPath(), L"early");
    EXPECT_EQ(config.FindPlugin(L"Scan"), nullptr);
    EXPECT_EQ(config.FindPlugin(L"missing"), nullptr);
    ASSERT_NE(config.FindPlugin(L"other"), nullptr);
}

TEST(PluginLookup, CursorOnNoRecordsAndPastTheEnd) {
    WrapperConfig empty;
    WREN::CIPluginConfig* record = nullptr;
    EXPECT_FALSE(empty.GetFirstPlugin(record));
    EXPECT_FALSE(empty.GetNextPlugin(record));
    EXPECT_EQ(record, nullptr);

    WrapperConfig config;
    ASSERT_TRUE(ReadInto(Plugin("a", "1") + Plugin("b", "2"), config));
    EXPECT_FALSE(config.GetNextPlugin(record)) << "no walk started yet";
    ASSERT_TRUE(config.GetFirstPlugin(record));
    ASSERT_TRUE(config.GetNextPlugin(record));
    EXPECT_EQ(record->GetName(), L"b");
    EXPECT_FALSE(config.GetNextPlugin(record));
    EXPECT_FALSE(config.GetNextPlugin(record));
    ASSERT_TRUE(config.GetFirstPlugin(record));
    EXPECT_EQ(record->GetName(), L"a");
}

}  // namespace

namespace {

TEST(PluginRecord, TimeLimitIsWholeSecondsUpToAWeekAndAnythingElseIsNone) {
    const struct {
        const wchar_t* text;
        bool valid;
        unsigned long seconds;
    } cases[] = {
        {L"", true, 0},          {L"0", true, 0},          {L"5", true, 5},
        {L"604800", true, 604800}, {L"00000030", true, 30}, {L"604801", false, 0},
        {L"99999999999999", false, 0}, {L"-5", false, 0},  {L"5s", false, 0},
        {L" 5", false, 0},       {L"1.5", false, 0},       {L"+5", false, 0},
    };
    for (const auto& c : cases) {
        unsigned long seconds = 77;
        EXPECT_EQ(WREN::ParseTimeLimit(c.text, seconds), c.valid) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }

    WrapperConfig config;
    ASSERT_TRUE(ReadInto("<Plugin name=\"a\" enable=\"true\" order=\"1\"><Execute path=\"F\" timeLimit=\"90\">"
                         "t.exe</Execute></Plugin><Plugin name=\"b\" enable=\"true\" order=\"2\">"
                         "<Execute path=\"F\" timeLimit=\"soon\">t.exe</Execute></Plugin>",
                         config));
    const auto records = WalkPlugins(config);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->GetTimeLimit(), 90u);
    EXPECT_EQ(records[1]->GetTimeLimit(), 0u);
}

}  // namespace
