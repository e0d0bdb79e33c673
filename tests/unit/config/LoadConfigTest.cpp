// Loading the run configuration file: values, defaults, the shipped file and bad files.
#include <gtest/gtest.h>
#include <windows.h>

#include <tuple>

#include "config/WrapperConfig.h"
#include "foundation/FileUtility.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"
#include "unit/config/ConfigTestSupport.h"

namespace {

// Writes configuration files from byte strings, loads them through WrapperConfig and compares what
// its getters and plugin cursor give back. LoadBytes is the usual way in; the shipped fixture file
// is loaded directly. Snapshot gathers the readable state into one comparable value, which serves
// both the tests of defaults and those where a refused file must change nothing. WalkPlugins moves
// the configuration's own cursor and returns pointers to its records, so the configuration must
// outlive them.
class LoadConfigTest : public ::testing::Test {
protected:
    // Writes the bytes as a configuration file and loads it.
    bool LoadBytes(const std::string& bytes, WrapperConfig& config) {
        // Each call takes a new name, WREN1.xml, WREN2.xml and so on, so a test can load several
        // files without one overwriting another.
        const std::wstring path = m_dir / (L"WREN" + std::to_wstring(++m_count) + L".xml");
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return config.LoadConfig(WideToAnsi(path));
    }
    // Holds the written files, and is also the current folder in the tests where a relative root
    // is made absolute.
    TempDir m_dir{L"cfg"};
    int m_count = 0;
};

// Everything a caller can read back, to see that a failed load changed nothing.
auto Snapshot(WrapperConfig& c) {
    // Records enter by name, order, path and target, in cursor order. A setting added to the
    // configuration must be added to this function too, or the tests of refused files will not
    // notice it changing.
    std::vector<std::tuple<std::wstring, int, std::wstring, std::wstring>> records;
    for (auto* r : WalkPlugins(c)) records.emplace_back(r->GetName(), r->GetOrder(), r->GetPath(), r->GetTarget());
    // make_tuple stores copies, so a snapshot taken before a load keeps the old values to compare
    // with. DocumentTypeLine is not part of it, since a refused document type changes that line
    // while the settings stay the same.
    return std::make_tuple(c.GetAutoReboot(), c.GetRebootNeeded(), c.GetSupportToken(), c.GetDumpLogFileName(),
                           c.GetRebootSilent(), c.GetRebootPrompt(), c.GetEnableWER(), c.GetRoot(),
                           c.GetUploadToDrive(), c.GetOutputFileComment(), c.GetFtpUsername(), c.GetFtpPassword(),
                           c.GetFtpIP(), c.GetFtpRemotePath(), c.GetFtpPort(), c.GetClientEnvironmentProxy(),
                           records);
}

TEST_F(LoadConfigTest, ShippedFileReadsIntoExactlyItsValues) {
    // The root is resolved against the current folder, so the folder has to be set before the
    // load. As a local, this object is gone before the fixture's m_dir is destroyed; Windows does
    // not remove a folder that is still a process's current one.
    ScopedCurrentDir cwd(m_dir.Path());
    WrapperConfig config;
    ASSERT_TRUE(config.LoadConfig(WideToAnsi(FixturePath(L"WREN.shipped.xml"))));

    EXPECT_EQ(config.GetRoot(), m_dir.Path() + L"\\QuillVaren WrenfieldSafeguard");
    EXPECT_FALSE(config.GetSupportToken());
    EXPECT_FALSE(config.GetEnableWER());
    EXPECT_TRUE(config.GetDumpLogFileName());
    EXPECT_FALSE(config.GetRebootSilent());
    EXPECT_FALSE(config.GetRebootPrompt());
    EXPECT_EQ(config.GetClientEnvironmentProxy(), L":");
    EXPECT_EQ(config.GetOutputFileComment(), L"23839");
    EXPECT_EQ(config.GetUploadToDrive(), L"c:\\");
    EXPECT_EQ(config.GetFtpIP(), L"");
    EXPECT_EQ(config.GetFtpUsername(), L"");
    EXPECT_EQ(config.GetFtpPassword(), L"");
    EXPECT_EQ(config.GetFtpRemotePath(), L"");
    EXPECT_EQ(config.GetFtpPort(), 0);
    EXPECT_FALSE(config.GetAutoReboot());
    EXPECT_FALSE(config.GetRebootNeeded());

    // One row per plugin record; the on flags, methods and pattern lists for logs and for files
    // are separate settings.
    struct Expected {
        int order;
        const wchar_t* name;
        bool enabled;
        const wchar_t* target;
        const wchar_t* path;
        const wchar_t* method;
        const wchar_t* options;
        bool logOn;
        const wchar_t* logMethod;
        std::vector<std::wstring> logs;
        bool fileOn;
        const wchar_t* fileMethod;
        std::vector<std::wstring> files;
    };
    // Built at run time because the collect folder of the scanner record lies under the TEMP
    // folder of whoever runs the test.
    const std::wstring scannerData = GetEnvVariable(L"TEMP") + L"\\quillvaren\\wren";
    // Rows stand in rising order number, the order in which the cursor returns the records.
    // Disabled plugins are listed as well: loading keeps them and only IsEnabled tells them apart.
    const Expected expected[] = {
        {2, L"quickclean", false, L"QuickClean.exe", L"quickclean", L"quickclean", L"", false, L"", {}, false, L"", {}},
        {3, L"updater", true, L"WrenUpdate.exe", L"updater", L"updater", L"-silent -nogui -components:all -verbose",
         true, L"", {L"*.log"}, false, L"", {}},
        {4, L"enabletorviklog", true, L"regedit.exe", L"fw_wren", L"", L"/s DebugLogOn.reg", false, L"", {}, false,
         L"", {}},
        {5, L"torvik", true, L"WREN.bin", L"fw_wren", L"torvikgui", L"", true, L"torvik", {L"*.xml", L"*.log"}, true,
         L"torvik", {L"sourcing/*"}},
        {6, L"reboot", true, L"None", L"fw_wren", L"reboot", L"", false, L"", {}, false, L"", {}},
        {7, L"torvikdebuglog", true, L"regedit.exe", L"fw_wren", L"", L"/s DebugLogOff.reg", true, L"",
         {L"*.log", L"DumpFolder/*.dmp", L"../internal/components.ini"}, false, L"", {}},
        {8, L"scout", false, L"ScoutWin.exe", L"scout", L"", L"", false, L"", {}, false, L"", {}},
    };
    const auto records = WalkPlugins(config);
    // Must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        const Expected& e = expected[i];
        const WREN::CIPluginConfig& r = *records[i];
        SCOPED_TRACE(e.order);
        EXPECT_EQ(r.GetOrder(), e.order);
        EXPECT_EQ(r.GetName(), e.name);
        EXPECT_EQ(r.IsEnabled(), e.enabled);
        EXPECT_EQ(r.GetTarget(), e.target);
        EXPECT_EQ(r.GetPath(), e.path);
        EXPECT_EQ(r.GetMethod(), e.method);
        EXPECT_EQ(r.GetOptions(), e.options);
        EXPECT_EQ(r.GetPlatform(), L"");
        EXPECT_EQ(r.GetLogFile(), L"");
        EXPECT_EQ(r.IsCollectLogEnabled(), e.logOn);
        EXPECT_EQ(r.GetCollectLogMethod(), e.logMethod);
        // Only the record with order 5 has a collect folder, the same one for logs and files; for
        // the others it must be empty.
        EXPECT_EQ(r.GetCollectLogPath(), e.order == 5 ? scannerData : L"");
        EXPECT_EQ(Patterns(r.GetLogList()), e.logs);
        EXPECT_EQ(r.IsCollectFileEnabled(), e.fileOn);
        EXPECT_EQ(r.GetCollectFileMethod(), e.fileMethod);
        EXPECT_EQ(r.GetCollectFilePath(), e.order == 5 ? scannerData : L"");
        EXPECT_EQ(Patterns(r.GetFileList()), e.files);
    }
    // Compares pointers: the lookup by name must return the very record the walk returned, not a
    // copy. Orders start at 2, so order 5 is at index 3.
    EXPECT_EQ(config.FindPlugin(L"torvik"), records[3]);
}

TEST_F(LoadConfigTest, AbsentKeysTakeTheirDefaults) {
    WrapperConfig config;
    ASSERT_TRUE(LoadBytes("<Config/>", config));
    // Snapshot takes a non-const reference, which a temporary cannot bind to; dereferencing the
    // unique_ptr gives an lvalue that lives until the comparison is done.
    EXPECT_EQ(Snapshot(config), Snapshot(*std::make_unique<WrapperConfig>()));
    // Equality with a fresh object does not tell what the defaults are, so two of them are named
    // here: the prompt is on and the root is empty.
    EXPECT_TRUE(config.GetRebootPrompt());
    EXPECT_EQ(config.GetRoot(), L"");
}

// Element names are case-sensitive, so "config" is not "Config". Such a file is still well formed
// and the load succeeds, but its root, switch and plugin are all passed over.
TEST_F(LoadConfigTest, RootElementOtherThanConfigLoadsAsAllDefaults) {
    for (const char* root : {"config", "CONFIG", "Settings"}) {
        SCOPED_TRACE(root);
        WrapperConfig config;
        const std::string body = std::string("<") + root +
                                 "><Root>x</Root><DumpLogFileName enable=\"true\"/><Plugins>"
                                 "<Plugin name=\"a\" order=\"1\"><Execute path=\"p\">t</Execute></Plugin>"
                                 "</Plugins></" + root + ">";
        ASSERT_TRUE(LoadBytes(body, config));
        WrapperConfig fresh;
        EXPECT_EQ(Snapshot(config), Snapshot(fresh));
    }
}

// Silent is off by default and prompt is on, so only "true" changes the first and only "false" the
// second. "FALSE" therefore leaves the prompt on. In the last case the first Reboot has no silent
// attribute; the second one's is not consulted, and silent stays off.
TEST_F(LoadConfigTest, RebootAttributesFollowTheirOwnDefaults) {
    struct Case {
        const char* element;
        bool silent;
        bool prompt;
    };
    const Case cases[] = {
        {"<Reboot silent=\"true\"/>", true, true},
        {"<Reboot prompt=\"FALSE\"/>", false, true},
        {"<Reboot prompt=\"False\" silent=\"True\"/>", false, true},
        {"<Reboot prompt=\"false\"/>", false, false},
        {"<Reboot prompt=\"\" silent=\"\"/>", false, true},
        {"<Reboot>true</Reboot>", false, true},
        {"<Reboot prompt=\"false\"/><Reboot prompt=\"true\" silent=\"true\"/>", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        WrapperConfig config;
        ASSERT_TRUE(LoadBytes(std::string("<Config>") + c.element + "</Config>", config));
        EXPECT_EQ(config.GetRebootSilent(), c.silent);
        EXPECT_EQ(config.GetRebootPrompt(), c.prompt);
    }
}

// These switches default to off and the comparison is exact, so "TRUE" and "True" both leave them
// off.
TEST_F(LoadConfigTest, EnableSwitchesAreTrueOnlyForExactTrue) {
    WrapperConfig config;
    ASSERT_TRUE(LoadBytes("<Config><GetSupportToken enable=\"true\"/><WindowsErrorReporting enable=\"TRUE\"/>"
                          "<DumpLogFileName enable=\"True\"/></Config>",
                          config));
    EXPECT_TRUE(config.GetSupportToken());
    EXPECT_FALSE(config.GetEnableWER());
    EXPECT_FALSE(config.GetDumpLogFileName());
}

// Blanks and line ends around the number are dropped and a minus sign is kept. Text that is not an
// integer, a number too large for an int, an empty element and a missing one all give 0 without
// failing the load.
TEST_F(LoadConfigTest, PortIsADecimalIntegerOrZero) {
    const std::pair<const char*, int> cases[] = {
        {"<Port>21</Port>", 21},       {"<Port>  21  </Port>", 21}, {"<Port>\n21\n</Port>", 21},
        {"<Port>-21</Port>", -21},     {"<Port>21a</Port>", 0},     {"<Port>0x15</Port>", 0},
        {"<Port></Port>", 0},          {"<Port/>", 0},              {"", 0},
        {"<Port>99999999999</Port>", 0}, {"<Port>2 1</Port>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WrapperConfig config;
        ASSERT_TRUE(LoadBytes(std::string("<Config><Reporting><FTP>") + c.first + "</FTP></Reporting></Config>",
                              config));
        EXPECT_EQ(config.GetFtpPort(), c.second);
    }
}

// As written still means after the XML rules: outer blanks go, inner runs shrink to one and &amp;
// becomes &. Letter case survives everywhere but in the upload folder.
TEST_F(LoadConfigTest, TextsAsWrittenExceptUploadFolderLowerCased) {
    WrapperConfig config;
    ASSERT_TRUE(LoadBytes("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"
                          "<Config><ClientEnvironmentProxy> http=Proxy.Example:8080 </ClientEnvironmentProxy>"
                          "<Reporting><OutputFileComment>Case  Kept</OutputFileComment>"
                          "<UploadToDrive>\\\\FileSrv\\Support Drop\\AZ_az-09\xC4</UploadToDrive>"
                          "<FTP><IP>Host.Example</IP><Username>User</Username><Password>P&amp;ss Word</Password>"
                          "<FTPRemotePath>/In/Box</FTPRemotePath></FTP></Reporting></Config>",
                          config));
    EXPECT_EQ(config.GetClientEnvironmentProxy(), L"http=Proxy.Example:8080");
    EXPECT_EQ(config.GetOutputFileComment(), L"Case Kept");
    // Lower-casing covers A to Z only. The byte C4 is a capital letter in ISO-8859-1 and still
    // comes through unchanged.
    EXPECT_EQ(config.GetUploadToDrive(), std::wstring(L"\\\\filesrv\\support drop\\az_az-09\x00C4"));
    EXPECT_EQ(config.GetFtpIP(), L"Host.Example");
    EXPECT_EQ(config.GetFtpUsername(), L"User");
    EXPECT_EQ(config.GetFtpPassword(), L"P&ss Word");
    EXPECT_EQ(config.GetFtpRemotePath(), L"/In/Box");
}

// A relative root is joined to the current folder and its ".." parts are resolved, so "a\..\b"
// ends as "\b" below it. An absolute root stays as it is. An empty or missing root stays empty and
// does not turn into the current folder.
TEST_F(LoadConfigTest, RootIsMadeAbsoluteAgainstTheCurrentFolder) {
    ScopedCurrentDir cwd(m_dir.Path());
    const std::pair<const char*, std::wstring> cases[] = {
        {"<Root>Work Folder</Root>", m_dir.Path() + L"\\Work Folder"},
        {"<Root>a\\..\\b</Root>", m_dir.Path() + L"\\b"},
        {"<Root>C:\\Fixed\\Place</Root>", L"C:\\Fixed\\Place"},
        {"<Root></Root>", L""},
        {"", L""},
        {"<Root>first</Root><Root>second</Root>", m_dir.Path() + L"\\first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WrapperConfig config;
        ASSERT_TRUE(LoadBytes(std::string("<Config>") + c.first + "</Config>", config));
        EXPECT_EQ(config.GetRoot(), c.second);
    }
}

TEST_F(LoadConfigTest, FirstOccurrenceOfAnElementWins) {
    WrapperConfig config;
    ASSERT_TRUE(LoadBytes(
        "<Config><Reporting><OutputFileComment>one</OutputFileComment></Reporting>"
        "<Reporting><OutputFileComment>two</OutputFileComment><FTP><Port>21</Port></FTP></Reporting>"
        "<Plugins><Plugin name=\"a\" order=\"1\"><Execute path=\"p\">first.exe</Execute>"
        "<Execute path=\"q\">second.exe</Execute></Plugin></Plugins>"
        "<Plugins><Plugin name=\"b\" order=\"2\"><Execute path=\"p\">t</Execute></Plugin></Plugins></Config>",
        config));
    EXPECT_EQ(config.GetOutputFileComment(), L"one");
    // The port stands only in the second Reporting element. Blocks of the same name are not
    // merged, so it is never reached and the default 0 remains.
    EXPECT_EQ(config.GetFtpPort(), 0);
    const auto records = WalkPlugins(config);
    // Plugin "b" sits in a second Plugins element and is left out; within plugin "a" the second
    // Execute is passed over in the same way.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->GetTarget(), L"first.exe");
    EXPECT_EQ(records[0]->GetPath(), L"p");
}

TEST_F(LoadConfigTest, BytesAboveAsciiAreWidenedOneByOne) {
    {
        SCOPED_TRACE("UTF-8: each byte of a sequence is one character");
        WrapperConfig config;
        ASSERT_TRUE(LoadBytes("<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- \xE2\x80\x94 note -->"
                              "<Config><Reporting><OutputFileComment>Caf\xC3\xA9\xC2\xA0</OutputFileComment>"
                              "</Reporting></Config>",
                              config));
        // C2 A0 is a no-break space in UTF-8. Its two bytes arrive as two characters, and the
        // final A0 is not trimmed as a blank.
        EXPECT_EQ(config.GetOutputFileComment(), std::wstring(L"Caf\x00C3\x00A9\x00C2\x00A0"));
    }
    SCOPED_TRACE("a declared single-byte encoding Expat knows");
    WrapperConfig config;
    // The declaration is what makes these bytes acceptable: a lone E9 without it is among the
    // refused files of the next test. The result is still one character per byte, so 80 becomes
    // U+0080.
    ASSERT_TRUE(LoadBytes("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- note \xFF -->"
                          "<Config><Reporting><OutputFileComment>Caf\xE9\xA0\x80</OutputFileComment>"
                          "</Reporting><Plugins><Plugin name=\"\xC9T\xC9\" order=\"1\">"
                          "<Execute path=\"\xC0\">\xFE.exe</Execute></Plugin></Plugins></Config>",
                          config));
    EXPECT_EQ(config.GetOutputFileComment(), std::wstring(L"Caf\x00E9\x00A0\x0080"));
    const auto records = WalkPlugins(config);
    ASSERT_EQ(records.size(), 1u);
    // Lower-casing touches A to Z only.
    EXPECT_EQ(records[0]->GetName(), std::wstring(L"\x00C9t\x00C9"));
    EXPECT_EQ(records[0]->GetPath(), std::wstring(L"\x00C0"));
    EXPECT_EQ(records[0]->GetTarget(), std::wstring(L"\x00FE.exe"));
}

TEST_F(LoadConfigTest, UnusableFileFailsAndLeavesEveryMemberAsItWas) {
    WrapperConfig config;
    ASSERT_TRUE(config.LoadConfig(WideToAnsi(FixturePath(L"WREN.shipped.xml"))));
    // Taken from a fully loaded configuration, not an empty one, so a reset to defaults would be
    // noticed as well as a value taken from a bad file.
    const auto before = Snapshot(config);

    const std::string shipped = ReadFileBytes(FixturePath(L"WREN.shipped.xml"));
    // Every file Expat refuses, as the packer does; the first ones the property-tree reader
    // alone would take.
    const std::string plugin = "<Plugins><Plugin name=\"p\" order=\"1\"><Execute path=\"p\">t</Execute></Plugin>"
                               "</Plugins>";
    // Many of these carry a readable root "other" and a valid plugin ahead of the error. Storing
    // values before the whole file has been accepted would therefore show in the snapshot.
    const std::pair<const char*, std::string> bad[] = {
        {"mismatched end tag", "<Config><Root>other</Rot>" + plugin + "</Config>"},
        {"mismatched end of the root", "<Config><Root>other</Root>" + plugin + "</Confg>"},
        {"content after the root", "<Config><Root>other</Root>" + plugin + "</Config><Other/>"},
        {"text after the root", "<Config><Root>other</Root>" + plugin + "</Config>junk"},
        {"two roots", "<Config><Root>other</Root></Config><Config>" + plugin + "</Config>"},
        {"undefined entity", "<Config><Root>other&bogus;</Root>" + plugin + "</Config>"},
        {"bad character reference", "<Config><Root>other&#0;</Root>" + plugin + "</Config>"},
        {"bare ampersand", "<Config><Root>a & b</Root>" + plugin + "</Config>"},
        {"byte that is not UTF-8", "<Config><Root>caf\xE9</Root>" + plugin + "</Config>"},
        {"encoding Expat does not know", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><Config>"
                                         "<Root>other</Root>" + plugin + "</Config>"},
        {"truncated", shipped.substr(0, shipped.size() / 2)},
        {"missing end tag", "<Config><Root>other</Root><Plugins></Config>"},
        {"cut inside a tag", "<Config><Root>other</Root><Repor"},
        {"empty file", ""},
        {"no element", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n"},
        {"not XML at all", "Root=other\n"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.first);
        // The same object goes through every case without a reload between them, so each refusal
        // must leave the shipped values for the next one.
        EXPECT_FALSE(LoadBytes(c.second, config));
        EXPECT_EQ(Snapshot(config), before);
    }

    SCOPED_TRACE("missing file");
    EXPECT_FALSE(config.LoadConfig(WideToAnsi(m_dir / L"absent.xml")));
    EXPECT_EQ(Snapshot(config), before);

    // The trace for the missing file is still in scope here, so a failure below prints both; the
    // newer one names the case.
    SCOPED_TRACE("folder in place of the file");
    // The path exists this time, so a test for existence alone would not be enough to refuse it.
    ASSERT_TRUE(::CreateDirectoryW((m_dir / L"folder.xml").c_str(), nullptr));
    EXPECT_FALSE(config.LoadConfig(WideToAnsi(m_dir / L"folder.xml")));
    EXPECT_EQ(Snapshot(config), before);
}

// The packer's Expat would expand what the tree reader takes as text: a document type is
// refused before any value of the file is read.
TEST_F(LoadConfigTest, ADocumentTypeIsRefusedAndNothingOfTheFileIsRead) {
    WrapperConfig config;
    ASSERT_TRUE(config.LoadConfig(WideToAnsi(FixturePath(L"WREN.shipped.xml"))));
    // Zero means that no document type was met, which is what a successful load must report.
    EXPECT_EQ(config.DocumentTypeLine(), 0u);
    const auto before = Snapshot(config);
    const std::string plugin = "<Plugins><Plugin name=\"p\" order=\"1\"><Execute path=\"Tools\">RunMe.exe</Execute>"
                               "</Plugin></Plugins>";
    const std::pair<std::string, unsigned long> cases[] = {
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE Config [<!ENTITY r \"QuillVaren WrenfieldSafeguard\">]>\n"
         "<Config><Root>&r;</Root>" + plugin + "</Config>", 2},
        {"<!DOCTYPE Config [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><Config><Root>&x;</Root>" + plugin +
             "</Config>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_FALSE(LoadBytes(c.first, config));
        // The line is set although the load fails, which lets a caller tell this refusal from
        // others. Going from 2 to 1 also shows that each load sets it anew.
        EXPECT_EQ(config.DocumentTypeLine(), c.second);
        EXPECT_EQ(Snapshot(config), before);
    }
}

TEST_F(LoadConfigTest, ReloadingReplacesTheRecords) {
    WrapperConfig config;
    // The children of Plugins are called P here and still become records, so the element name does
    // not matter.
    ASSERT_TRUE(LoadBytes("<Config><Plugins><P name=\"a\" order=\"1\"><Execute path=\"p\">t</Execute></P>"
                          "</Plugins></Config>",
                          config));
    ASSERT_TRUE(LoadBytes("<Config><Plugins><P name=\"b\" order=\"2\"><Execute path=\"p\">t</Execute></P>"
                          "</Plugins></Config>",
                          config));
    const auto records = WalkPlugins(config);
    // A second load must not append: only "b" is left, and "a" is gone.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->GetName(), L"b");
}

TEST_F(LoadConfigTest, FiveMegabytesOfPluginsLoadInOrder) {
    // Orders written from high to low, negatives first, so sorting has to happen.
    const int count = 20000;
    std::string xml = "<?xml version=\"1.0\"?>\n<Config>\n<Root>Big</Root>\n<Plugins>\n";
    // Bulk for the size check below: 20000 records with 120 bytes each add 2.4 million bytes.
    const std::string padding(120, 'o');
    for (int i = 0; i < count; ++i) {
        // The first 100 records get -1 to -100, the others 19900 down to 1. No order occurs twice,
        // so the sorted sequence is fully determined.
        const int order = i < 100 ? -(i + 1) : count - i;
        xml += "  <Plugin name=\"Plugin" + std::to_string(i) + "\" enable=\"true\" order=\"" + std::to_string(order) +
               "\">\n    <Execute path=\"Folder\" options=\"-" + padding + "\">tool" + std::to_string(i) +
               ".exe</Execute>\n    <CollectLog enable=\"true\"><Log>*.log</Log></CollectLog>\n  </Plugin>\n";
    }
    xml += "</Plugins>\n</Config>\n";
    // Guards the test itself: if the record text is shortened, this fails instead of quietly
    // loading a smaller file.
    ASSERT_GT(xml.size(), 5u * 1024 * 1024);

    WrapperConfig config;
    ASSERT_TRUE(LoadBytes(xml, config));
    const auto records = WalkPlugins(config);
    ASSERT_EQ(records.size(), static_cast<size_t>(count));
    // Orders compare as unsigned, so negative ones come after all positive ones: -100 is
    // 4294967196 and -1 is 4294967295, the largest. The assertion stops at the first wrong pair
    // and does not report thousands.
    for (size_t i = 1; i < records.size(); ++i)
        ASSERT_LT(static_cast<uint32_t>(records[i - 1]->GetOrder()), static_cast<uint32_t>(records[i]->GetOrder()))
            << "at " << i;
    EXPECT_EQ(records.front()->GetOrder(), 1);
    // Order 1 belongs to the last record written, since 20000 - 19999 is 1. Its name was written
    // as "Plugin19999"; loading lower-cases names.
    EXPECT_EQ(records.front()->GetName(), L"plugin19999");
    EXPECT_EQ(records.back()->GetOrder(), -1);
    EXPECT_EQ(records.back()->GetName(), L"plugin0");
    // The last record in the walk was the first in the file, so its log pattern must have moved
    // along with it in the sort.
    EXPECT_EQ(Patterns(records.back()->GetLogList()), std::vector<std::wstring>{L"*.log"});
}

}  // namespace
