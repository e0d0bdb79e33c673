#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proxy/GetProxy.h"
#include "proxy/KeyValueRepository.h"
#include "proxy/KvRepositoryMask.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

std::string Unmasked(std::string bytes) {
    for (auto& b : bytes) b = static_cast<char>(static_cast<uint8_t>(b) ^ kKvRepositoryMaskByte);
    return bytes;
}

std::vector<std::pair<std::wstring, std::wstring>> Pairs(IKeyValueRepository& repository) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    std::wstring key, value;
    for (int more = repository.GetFirst(key, value); more; more = repository.GetNext(key, value))
        pairs.emplace_back(key, value);
    return pairs;
}

using PairList = std::vector<std::pair<std::wstring, std::wstring>>;

}  // namespace

TEST(KVMapRepository, StoresKeysInCodeUnitOrder) {
    KVRepositoryImpl::KVMapRepository map;
    std::wstring key = L"untouched", value = L"untouched";
    EXPECT_EQ(map.GetFirst(key, value), 0);
    EXPECT_EQ(map.GetNext(key, value), 0);
    EXPECT_EQ(map.GetValue(L"a", value), 0);
    EXPECT_EQ(value, L"untouched");

    for (const wchar_t* k : {L"b", L"ab", L"a", L"B", L"\xE9", L"A"}) EXPECT_EQ(map.SetValue(k, k, 0), 1);
    EXPECT_EQ(map.SetValue(L"a", L"second", 1), 0);  // no overwrite
    EXPECT_EQ(map.SetValue(L"b", L"replaced", 0), 1);
    EXPECT_EQ(map.GetValue(L"a", value), 1);
    EXPECT_EQ(value, L"a");
    EXPECT_EQ(Pairs(map), (PairList{{L"A", L"A"}, {L"B", L"B"}, {L"a", L"a"}, {L"ab", L"ab"},
                                    {L"b", L"replaced"}, {L"\xE9", L"\xE9"}}));
    // Past the end the cursor stays there.
    EXPECT_EQ(map.GetNext(key, value), 0);
    EXPECT_EQ(map.GetNext(key, value), 0);
}

TEST(KeyValueRepository, SavesMaskedAndLoadsBackEveryValue) {
    const PairList values = {
        {L"Empty", L""},
        {L"Long", std::wstring(9000, L'x') + L"\x20AC"},  // several output chunks and read blocks
        {L"Markup", L"<a href=\"x\">&amp;'</a>"},
        {L"NonAscii", L"\xE9\x20AC\xD83D\xDE00"},
        {L"Tab", L"a\tb\nc"},
    };
    TempDir dir(L"kv");
    const std::wstring path = dir / L"kv.repos";
    {
        MaskedKeyValueRepository repository;
        for (const auto& p : values) ASSERT_EQ(repository.SetValue(p.first, p.second, 0), 1);
        ASSERT_EQ(repository.Save(path), 1);
    }
    const std::string raw = ReadFileBytes(path);
    const std::string plain = Unmasked(raw);
    ASSERT_EQ(plain.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<KeyValueRepository>\r\n", 0), 0u);
    EXPECT_EQ(raw.find("KeyValueRepository"), std::string::npos);  // nothing readable on disk
    EXPECT_NE(plain.find("\t<Markup>&lt;a href=&quot;x&quot;&gt;&amp;amp;&apos;&lt;/a&gt;</Markup>\r\n"), std::string::npos);
    EXPECT_NE(plain.find("\t<Empty></Empty>\r\n"), std::string::npos);

    MaskedKeyValueRepository loaded;
    ASSERT_EQ(loaded.Load(path), 1);
    EXPECT_EQ(Pairs(loaded), values);
}

TEST(KeyValueRepository, ControlCharactersAndLineEndsComeBackAsText) {
    TempDir dir(L"kv");
    const std::wstring path = dir / L"kv.repos";
    MaskedKeyValueRepository repository;
    ASSERT_EQ(repository.SetValue(L"Control", std::wstring(L"a\x01z"), 0), 1);
    ASSERT_EQ(repository.SetValue(L"CrLf", L"a\r\nb\rc", 0), 1);
    ASSERT_EQ(repository.Save(path), 1);
    EXPECT_NE(Unmasked(ReadFileBytes(path)).find("<Control>a&amp;#x1;z</Control>"), std::string::npos);

    MaskedKeyValueRepository loaded;
    ASSERT_EQ(loaded.Load(path), 1);
    EXPECT_EQ(Pairs(loaded), (PairList{{L"Control", L"a&#x1;z"}, {L"CrLf", L"a\nb\nc"}}));
}

TEST(KeyValueRepository, LoadTakesDirectChildrenOfAnyRoot) {
    struct Case {
        const char* name;
        const char* document;
        int result;
        PairList pairs;
    } cases[] = {
        {"other root name, attributes ignored", "<Settings v=\"1\"><A k=\"x\">1</A><B/></Settings>", 1,
         {{L"A", L"1"}, {L"B", L""}, {L"Kept", L"old"}}},
        {"grandchildren add nothing", "<r><A><Deep>1</Deep></A><B>2</B></r>", 1,
         {{L"A", L""}, {L"B", L"2"}, {L"Kept", L"old"}}},
        {"later duplicate wins, root text ignored", "<r>text<A>1</A>more<A>2</A></r>", 1,
         {{L"A", L"2"}, {L"Kept", L"old"}}},
        {"keys differ by case", "<r><key>1</key><Key>2</Key></r>", 1,
         {{L"Keep", L"old"}, {L"Key", L"2"}, {L"key", L"1"}}},
        {"damaged: pairs before the damage stay", "<r><A>1</A><B>2</B><C>3", 0,
         {{L"A", L"1"}, {L"B", L"2"}, {L"Kept", L"old"}}},
        {"not XML", "A=1", 0, {{L"Kept", L"old"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir(L"kv");
        ASSERT_TRUE(WriteFileBytes(dir / L"plain.xml", c.document));
        PlainKeyValueRepository repository;
        // Loading adds to what the map holds.
        ASSERT_EQ(repository.SetValue(std::string(c.name).find("case") != std::string::npos ? L"Keep" : L"Kept",
                                      L"old", 0), 1);
        EXPECT_EQ(repository.Load(dir / L"plain.xml"), c.result);
        EXPECT_EQ(Pairs(repository), c.pairs);
    }
}

TEST(SetProxyToRepository, WritesFiveMaskedLinesIntoANewFile) {
    TempDir dir(L"kv");
    LogCapture log;
    ASSERT_EQ(SetProxyToRepository(dir.Path().c_str(), L"proxy.corp:8080", L""), 1);
    EXPECT_EQ(Unmasked(ReadFileBytes(dir / L"kv.repos")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<KeyValueRepository>\r\n"
              "\t<ProxyBypassList></ProxyBypassList>\r\n"
              "\t<ProxyServerList>proxy.corp:8080</ProxyServerList>\r\n"
              "</KeyValueRepository>\r\n");
    EXPECT_TRUE(Logged(log, "SETPROXY: no repository found at " + std::string(dir.Path().begin(), dir.Path().end()) +
                             "\\kv.repos"));

    // Read back from the current directory.
    ScopedCurrentDir cwd(dir.Path());
    std::wstring server = L"x", bypass = L"x";
    ASSERT_EQ(ReadProxyListsFromRepository(server, bypass), 1);
    EXPECT_EQ(server, L"proxy.corp:8080");
    EXPECT_EQ(bypass, L"");
}

TEST(SetProxyToRepository, KeepsOtherKeysAndReplacesOnlyTheProxyValues) {
    TempDir dir(L"kv");
    {
        MaskedKeyValueRepository existing;
        ASSERT_EQ(existing.SetValue(L"ScannerSetting", L"a<b & \"c\"", 0), 1);
        ASSERT_EQ(existing.SetValue(L"ProxyServerList", L"old:1", 0), 1);
        ASSERT_EQ(existing.SetValue(L"ProxyBypassList", L"*.old", 0), 1);
        ASSERT_EQ(existing.SetValue(L"aLowerCaseKey", L"", 0), 1);
        ASSERT_EQ(existing.Save(dir / L"kv.repos"), 1);
    }
    LogCapture log;
    ASSERT_EQ(SetProxyToRepository(dir.Path().c_str(), L"http=new:80", L""), 1);
    EXPECT_FALSE(Logged(log, "SETPROXY: no repository found"));
    EXPECT_EQ(Unmasked(ReadFileBytes(dir / L"kv.repos")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<KeyValueRepository>\r\n"
              "\t<ProxyBypassList></ProxyBypassList>\r\n"
              "\t<ProxyServerList>http=new:80</ProxyServerList>\r\n"
              "\t<ScannerSetting>a&lt;b &amp; &quot;c&quot;</ScannerSetting>\r\n"
              "\t<aLowerCaseKey></aLowerCaseKey>\r\n"
              "</KeyValueRepository>\r\n");
}

TEST(SetProxyToRepository, RewritesADamagedFileWithThePairsReadBeforeTheDamage) {
    TempDir dir(L"kv");
    std::string damaged = "<?xml version=\"1.0\"?><KeyValueRepository><Before>1</Before><Also>2</Also><Cut>3";
    for (auto& b : damaged) b = static_cast<char>(static_cast<uint8_t>(b) ^ kKvRepositoryMaskByte);
    ASSERT_TRUE(WriteFileBytes(dir / L"kv.repos", damaged));
    LogCapture log;
    ASSERT_EQ(SetProxyToRepository(dir.Path().c_str(), L"p:1", L""), 1);
    EXPECT_TRUE(Logged(log, "XmlParser::Read() Error: 0x"));
    EXPECT_TRUE(Logged(log, "SETPROXY: no repository found at"));

    MaskedKeyValueRepository loaded;
    ASSERT_EQ(loaded.Load(dir / L"kv.repos"), 1);
    EXPECT_EQ(Pairs(loaded), (PairList{{L"Also", L"2"}, {L"Before", L"1"}, {L"ProxyBypassList", L""},
                                       {L"ProxyServerList", L"p:1"}}));
}

TEST(SetProxyToRepository, FailsWhenTheFolderCannotTakeTheFile) {
    TempDir dir(L"kv");
    LogCapture log;
    const std::wstring missing = dir / L"no\\such\\folder";
    EXPECT_EQ(SetProxyToRepository(missing.c_str(), L"p:1", L""), 0);
    // Both lines print the error of the file's creation (path not found), not one of the log's
    // own calls made in between.
    EXPECT_TRUE(Logged(log, "GenerateReport() m_pBufWriter->PreWrite() failed, Error=3[")) << log.Text();
    EXPECT_TRUE(Logged(log, "SETPROXY:failed 3 save to repository " + std::string(missing.begin(), missing.end()) +
                                "\\kv.repos["))
        << log.Text();
}

TEST(SetProxyToRepository, WithoutFolderWritesIntoTheCurrentDirectory) {
    TempDir dir(L"kv");
    ScopedCurrentDir cwd(dir.Path());
    ASSERT_EQ(SetProxyToRepository(nullptr, L"p:1", L"*.corp"), 1);
    std::wstring server, bypass;
    ASSERT_EQ(ReadProxyListsFromRepository(server, bypass), 1);
    EXPECT_EQ(server, L"p:1");
    EXPECT_EQ(bypass, L"*.corp");
}

TEST(ReadProxyListsFromRepository, NeedsBothKeys) {
    struct Case {
        const char* name;
        const char* document;  // plain; nullptr: no file
        const char* logLine;
    } cases[] = {
        {"no file", nullptr, "GetProxy:repository kv.repos not found"},
        {"no bypass key", "<r><ProxyServerList>p:1</ProxyServerList></r>", "GetProxy:cannot get proxy in repository"},
        {"no server key", "<r><ProxyBypassList/></r>", "GetProxy:cannot get proxy in repository"},
        {"file not masked", "<r><ProxyServerList>p:1</ProxyServerList><ProxyBypassList/></r>",
         "GetProxy:repository kv.repos not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir(L"kv");
        if (c.document) {
            std::string bytes = c.document;
            if (std::string(c.name) != "file not masked")
                for (auto& b : bytes) b = static_cast<char>(static_cast<uint8_t>(b) ^ kKvRepositoryMaskByte);
            ASSERT_TRUE(WriteFileBytes(dir / L"kv.repos", bytes));
        }
        ScopedCurrentDir cwd(dir.Path());
        LogCapture log;
        std::wstring server = L"untouched", bypass = L"untouched";
        EXPECT_EQ(ReadProxyListsFromRepository(server, bypass), 0);
        EXPECT_EQ(server, L"untouched");
        EXPECT_TRUE(Logged(log, c.logLine)) << log.Text();
    }
}
