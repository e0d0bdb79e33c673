/*
 * Checks how GetProxy chooses a proxy for a URL: from the masked kv.repos in the current directory
 * first, then from the user's static proxy, then from the configuration script. The main test sets
 * up all three sources for each table row and compares the result, the endpoint and the log. The
 * user's proxy settings are state outside the test, so a scoped object holds them for the whole
 * run. Login hiding, wildcard matching and the WinHTTP options are tested directly, without those
 * sources.
 */
#include "LoopbackHttpServer.h"  // Winsock before <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "IEProxySettings.h"
#include "proxy/GetProxy.h"
#include "proxy/GetProxyWinHttp.h"
#include "proxy/XOrEncryptBuffer.h"
#include "support/LogText.h"
#include "support/TempDir.h"

namespace {

// Works on its own copy, so the caller's plain text stays readable. Masking happens in place and
// keeps the length.
std::string Masked(std::string plain) {
    MaskKvBytes(&plain[0], plain.size());
    return plain;
}

// Both values go into the XML as they are, so the caller must escape them: a bypass entry <LOCAL>
// has to be passed as "&lt;LOCAL&gt;".
std::string Repository(const std::string& server, const std::string& bypass) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<KeyValueRepository>\r\n\t<ProxyBypassList>" + bypass +
           "</ProxyBypassList>\r\n\t<ProxyServerList>" + server + "</ProxyServerList>\r\n</KeyValueRepository>\r\n";
}

// The configuration script names its answer after the URL it was given, so a row can
// tell which URL reached it.
const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == \"direct.test\") return \"DIRECT\";\n"
    "  if (host == \"two.test\") return \"PROXY first.pac:81; PROXY second.pac:82\";\n"
    "  if (url.substring(0, 7) == \"http://\") return \"PROXY web.pac:8081\";\n"
    "  return \"PROXY other.pac:8082\";\n"
    "}\n";

// Selects the script URL put into the user's settings: none, one that the loopback server answers,
// or one on a port where nobody listens, which makes the download fail.
enum class Script { None, Served, ClosedPort };

// One row: first the three sources and the URL, then what GetProxy must return, store and log.
struct ProxyCase {
    const char* name;
    const char* repository;  // plain text of kv.repos (masked on disk); nullptr: no file
    DWORD ieFlags;           // 0: the user's settings say direct
    const char* ieProxy;
    const char* ieBypass;
    Script script;
    const wchar_t* url;      // nullptr: no URL
    // 1 when a proxy was chosen, 0 for a direct connection; the rows with 0 also expect an empty
    // host and port 0. An empty host alone does not mean direct, since the setting ":8080" gives 1
    // with port 8080.
    int result;
    const wchar_t* host;
    int port;
    const char* logLine;     // a line the decision must leave; nullptr: none checked
};

// kCases stores c_str() pointers into these strings. They must therefore be defined above it,
// because globals of one source file are initialized in order of definition, and they must not
// change afterwards.
const std::string kReposProxy = Repository("proxy:8080", "");
const std::string kReposSchemes = Repository("http=a:80;ftp=b:21", "");
const std::string kReposSocks = Repository("socks=s:1080", "");
const std::string kReposPrefixed = Repository("http://p:3128", "");
const std::string kReposNoFtp = Repository("http=a:80;https=b:443", "");
// The first entry has no key, yet http does not get proxy:8080: the first '=' in the whole list
// decides, and that leads to secure:443.
const std::string kReposFirstEquals = Repository("proxy:8080;https=secure:443", "");
// The first entry is used even though it has no port; the port then becomes 0 and is not borrowed
// from "other:1".
const std::string kReposHostOnly = Repository("hostonly;other:1", "");
// The port is read as a number with leading blanks and a sign allowed, and reading stops at the
// first other character: " +81x" gives 81, and "x" in the next string gives 0.
const std::string kReposPortText = Repository("p: +81x", "");
const std::string kReposPortNone = Repository("p:x", "");
const std::string kReposCorpBypass = Repository("proxy:8080", "*.corp.local");
const std::string kReposExactBypass = Repository("proxy:8080", "srv.corp.local");
// Written in capitals on purpose: this keyword is recognized in any letter case, while ordinary
// patterns such as "*.Corp.local" are case-sensitive.
const std::string kReposLocalBypass = Repository("proxy:8080", "&lt;LOCAL&gt;");
const std::string kReposCaseBypass = Repository("proxy:8080", "*.Corp.local");
// Splits at ';' and at blanks, and the empty entry between the two ';' is skipped. The match comes
// from the third real entry, so the search must go on past the first ones.
const std::string kReposListBypass = Repository("proxy:8080", "a.test;; b.test *.corp.local");
const std::string kReposPortBypass = Repository("proxy:8080", "ftp://*:21");
// Both keys are present but empty, which counts as no answer, so the user's settings are asked
// next.
const std::string kReposEmpty = Repository("", "");
// The server list alone is not enough: without the bypass key the repository is passed over,
// although it names a proxy.
const std::string kReposNoBypassKey =
    "<KeyValueRepository><ProxyServerList>proxy:8080</ProxyServerList></KeyValueRepository>";
const std::string kReposOtherCase =
    "<KeyValueRepository><proxyserverlist>proxy:8080</proxyserverlist><ProxyBypassList/></KeyValueRepository>";
const std::string kReposLogin = Repository("http=kvuser:KvSecret@a:80;ftp=b:21", "");
// The ';' inside the password must not end the entry; cutting there would make "kvuser" the host
// instead of a. The passwords in the table all contain "Secret", which the log check in the loop
// relies on.
const std::string kReposLoginSemicolon = Repository("kvuser:Kv;Secret@a:81", "");
// The last elements are never closed. The whole file is then rejected, even though the proxy
// stands complete before the damage.
const std::string kReposDamaged = "<KeyValueRepository><ProxyServerList>proxy:8080</ProxyServerList><ProxyBypassList>";

// Where a repository row also sets a user proxy, that proxy differs from the one in the
// repository, so the endpoint shows which source decided.
const ProxyCase kCases[] = {
    // Proxy list readings, through the repository.
    {"plain entry, any scheme", kReposProxy.c_str(), 0, "", "", Script::None, L"ftp://srv", 1, L"proxy", 8080,
     "GETPROXY:get proxy (proxy:8080) from repos proxy:8080 for ftp://srv"},
    {"ftp key for ftp", kReposSchemes.c_str(), 0, "", "", Script::None, L"ftp://srv", 1, L"b", 21, nullptr},
    {"http key for http", kReposSchemes.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"a", 80, nullptr},
    {"http key for a URL without scheme", kReposSchemes.c_str(), 0, "", "", Script::None, L"srv", 1, L"a", 80, nullptr},
    {"http key for no URL", kReposSchemes.c_str(), 0, "", "", Script::None, nullptr, 1, L"a", 80,
     "GETPROXY:get proxy (a:80) from repos http=a:80;ftp=b:21 for ["},
    {"scheme prefixes are case-sensitive", kReposNoFtp.c_str(), 0, "", "", Script::None, L"HTTPS://srv", 1, L"a", 80, nullptr},
    {"socks for https", kReposSocks.c_str(), 0, "", "", Script::None, L"https://srv", 1, L"s", 1080, nullptr},
    {"socks for ftp", kReposSocks.c_str(), 0, "", "", Script::None, L"ftp://srv", 1, L"s", 1080, nullptr},
    {"address prefix dropped", kReposPrefixed.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"p", 3128, nullptr},
    {"no ftp key: first '=' decides", kReposNoFtp.c_str(), 0, "", "", Script::None, L"ftp://srv", 1, L"a", 80, nullptr},
    {"https key found", kReposNoFtp.c_str(), 0, "", "", Script::None, L"https://srv", 1, L"b", 443, nullptr},
    {"first '=' decides for http", kReposFirstEquals.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"secure", 443, nullptr},
    {"https key for https", kReposFirstEquals.c_str(), 0, "", "", Script::None, L"https://srv", 1, L"secure", 443, nullptr},
    {"no ':' gives port 0", kReposHostOnly.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"hostonly", 0, nullptr},
    {"port read like a number", kReposPortText.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"p", 81, nullptr},
    // The tool's own connections never log on to a proxy: a login is not taken for the address.
    {"a login before the address", kReposLogin.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"a", 80,
     "GETPROXY:get proxy (a:80) from repos http=***@a:80;ftp=b:21 for http://srv"},
    {"a ';' in the login's password", kReposLoginSemicolon.c_str(), 0, "", "", Script::None, L"ftp://srv", 1, L"a", 81,
     "GETPROXY:get proxy (a:81) from repos ***@a:81 for ftp://srv"},
    {"a login in the user's settings", nullptr, kIEProxy, "ieuser:IeSecret@ie:3128", "", Script::None, L"ftp://srv", 1,
     L"ie", 3128, "GETPROXY:static proxy (ie:3128) from ***@ie:3128"},
    {"port without digits is 0", kReposPortNone.c_str(), 0, "", "", Script::None, L"http://srv", 1, L"p", 0, nullptr},
    // Bypass lists, through the repository (the user's settings name a proxy that must not win).
    {"wildcard bypass", kReposCorpBypass.c_str(), kIEProxy, "ie:1", "", Script::None, L"ftp://srv.corp.local", 0, L"", 0,
     "GETPROXY:ftp://srv.corp.local is bypassed in *.corp.local"},
    {"bypass sees the host part only", kReposCorpBypass.c_str(), 0, "", "", Script::None, L"ftp://srv.corp.local/a/b.txt", 0, L"", 0,
     nullptr},
    {"scheme stays in the target", kReposExactBypass.c_str(), 0, "", "", Script::None, L"ftp://srv.corp.local", 1, L"proxy", 8080, nullptr},
    {"port stays in the target", kReposPortBypass.c_str(), 0, "", "", Script::None, L"ftp://srv:21/x", 0, L"", 0, nullptr},
    {"port stays in the target, other port", kReposPortBypass.c_str(), 0, "", "", Script::None, L"ftp://srv:2121/x", 1, L"proxy", 8080, nullptr},
    {"<local> without a dot", kReposLocalBypass.c_str(), 0, "", "", Script::None, L"ftp://fileserver", 0, L"", 0, nullptr},
    {"<local> with a dotted host", kReposLocalBypass.c_str(), 0, "", "", Script::None, L"ftp://fileserver.corp", 1, L"proxy", 8080, nullptr},
    {"<local> with an address", kReposLocalBypass.c_str(), 0, "", "", Script::None, L"ftp://10.0.0.1", 1, L"proxy", 8080, nullptr},
    {"<local> with a dot in the path", kReposLocalBypass.c_str(), 0, "", "", Script::None, L"ftp://fileserver/a.txt", 1, L"proxy", 8080, nullptr},
    {"bypass is case-sensitive", kReposCaseBypass.c_str(), 0, "", "", Script::None, L"ftp://srv.corp.local", 1, L"proxy", 8080, nullptr},
    {"blanks, ';' and empty entries", kReposListBypass.c_str(), 0, "", "", Script::None, L"ftp://srv.corp.local", 0, L"", 0, nullptr},
    {"no URL is never bypassed", kReposCorpBypass.c_str(), 0, "", "", Script::None, nullptr, 1, L"proxy", 8080, nullptr},
    // Source order.
    {"empty repository lists: user settings next", kReposEmpty.c_str(), kIEProxy, "ie:3128", "", Script::None, L"ftp://srv", 1,
     L"ie", 3128, "GETPROXY:static proxy (ie:3128) from ie:3128"},
    {"repository without bypass key", kReposNoBypassKey.c_str(), kIEProxy, "ie:3128", "", Script::None, L"ftp://srv", 1,
     L"ie", 3128, "GetProxy:cannot get proxy in repository"},
    {"repository keys are case-sensitive", kReposOtherCase.c_str(), kIEProxy, "ie:3128", "", Script::None, L"ftp://srv", 1,
     L"ie", 3128, "GetProxy:cannot get proxy in repository"},
    {"damaged repository", kReposDamaged.c_str(), kIEProxy, "ie:3128", "", Script::None, L"ftp://srv", 1, L"ie", 3128,
     "GetProxy:repository kv.repos not found"},
    {"no repository", nullptr, kIEProxy, "http=ie:80;ftp=ieftp:21", "", Script::None, L"ftp://srv", 1, L"ieftp", 21,
     "GETPROXY:static proxy (ieftp:21) from http=ie:80;ftp=ieftp:21"},
    {"user bypass", nullptr, kIEProxy, "ie:3128", "<local>;*.corp", Script::None, L"ftp://fileserver", 0, L"", 0, nullptr},
    {"user proxy with empty host", nullptr, kIEProxy, ":8080", "", Script::None, L"ftp://srv", 1, L"", 8080, nullptr},
    {"nothing configured", nullptr, 0, "", "", Script::None, L"ftp://srv", 0, L"", 0,
     "GETPROXY:Auto-proxy not configured by user"},
    // Configuration script. WinHTTP looks up http and https URLs only.
    {"script answers a proxy", nullptr, kIEScript, "", "", Script::Served, L"https://srv/x", 1, L"other.pac", 8082,
     "GETPROXY:get proxy server (other.pac:8082) parsed from other.pac:8082 for URL:https://srv/x"},
    {"script sees http:// before a bare URL", nullptr, kIEScript, "", "", Script::Served, L"srv/x", 1, L"web.pac", 8081,
     "for URL:http://srv/x"},
    {"script answers direct", nullptr, kIEScript, "", "", Script::Served, L"http://direct.test/", 0, L"", 0,
     "GETPROXY:AutoProxy returns direct access"},
    {"script answers two proxies", nullptr, kIEScript, "", "", Script::Served, L"http://two.test/", 1, L"first.pac", 81, nullptr},
    {"script is not asked without URL", nullptr, kIEScript, "", "", Script::Served, nullptr, 0, L"", 0, nullptr},
    {"script is not asked for an ftp URL", nullptr, kIEScript, "", "", Script::Served, L"ftp://srv", 0, L"", 0,
     "GETPROXY:WinHttpGetProxyForUrl failed err=(12006)."},
    {"static proxy wins over the script", nullptr, kIEProxy | kIEScript, "ie:3128", "", Script::Served, L"http://srv", 1,
     L"ie", 3128, nullptr},
    {"script cannot be fetched", nullptr, kIEScript, "", "", Script::ClosedPort, L"http://srv", 0, L"", 0,
     "GETPROXY:WinHttpGetProxyForUrl failed err=("},
};

}  // namespace

TEST(GetProxy, DecidesFromRepositoryUserSettingsAndScript) {
    // Created before the loop and destroyed after it, so the settings changed by the rows stay
    // under its control until the last row is done.
    ScopedIEProxySettings restore;
    LoopbackHttpServer server(kScript);
    ASSERT_TRUE(server.Started());
    // The port is known only once the server runs, so the script URL is put together here and not
    // in the table.
    const std::string scriptUrl = "http://127.0.0.1:" + std::to_string(server.Port()) + "/proxy.pac";
    const std::string closedUrl = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/proxy.pac";

    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir(L"gp");
        if (c.repository) {
            ASSERT_TRUE(WriteFileBytes(dir / L"kv.repos", Masked(c.repository)));
        }
        const std::string script = c.script == Script::Served ? scriptUrl : c.script == Script::ClosedPort ? closedUrl : "";
        // Set for each row, also for those without user settings, where 0 turns into kIEDirect.
        // Otherwise the proxy or script of the previous row would still be in force.
        ASSERT_TRUE(restore.Set(c.ieFlags ? c.ieFlags : kIEDirect, c.ieProxy, c.ieBypass, script));
        ScopedCurrentDir cwd(dir.Path());
        // A new capture for each row, so a line logged for an earlier row cannot satisfy this one.
        LogCapture log;

        ProxyEndpoint endpoint;
        EXPECT_EQ(GetProxy(c.url, endpoint), c.result);
        // The endpoint is compared for direct results too, so GetProxy must not leave a
        // half-filled host or port behind when it returns 0.
        EXPECT_EQ(endpoint.m_wsHost, c.host);
        EXPECT_EQ(endpoint.m_nPort, c.port);
        if (c.logLine) {
            // Some rows give only a piece of the line, such as "err=(", where the rest is not
            // fixed.
            EXPECT_TRUE(Logged(log, c.logLine)) << log.Text();
        }
        // Applies to all rows, whichever source supplied the login: no password may reach the log.
        EXPECT_FALSE(Logged(log, "Secret")) << c.name;
    }
}

// The login ends at the last '@' of its entry, so "x:p@ss@c:3" becomes "***@c:3". As a ';' can
// belong to a password, the harmless "ftp=b:2" between two logins is hidden as "***", while the
// same entry after the last login stays readable.
TEST(ProxyTextWithoutLogin, HidesEveryLoginAndKeepsTheRest) {
    struct Case {
        const wchar_t* text;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {L"", L""},
        {L"proxy.example:8080", L"proxy.example:8080"},
        {L"user:password@proxy.example:8080", L"***@proxy.example:8080"},
        {L"user@proxy.example:8080", L"***@proxy.example:8080"},
        {L"socks=u:p@s:1080", L"socks=***@s:1080"},
        {L"http=u:p@a:1;ftp=b:2;https=x:p@ss@c:3", L"http=***@a:1;***;https=***@c:3"},  // "@" in a password
        {L"jdoe:pa;ss@h:1", L"***@h:1"},  // ";" in a password
        {L"http=jdoe:12;34@h:1;ftp=b:2", L"http=***@h:1;ftp=b:2"},
        {L"user:pa=ss@host:1", L"***@host:1"},  // "=" inside the login is no protocol
        {L"https=user:pa=ss@host:1", L"https=***@host:1"},
        {L"a:1;", L"a:1;"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProxyTextWithoutLogin(c.text), c.shown) << c.text;
}

// '*' stands for any run of characters, including none, and '?' for exactly one. The pattern must
// cover the whole text, and letter case counts, also outside ASCII, as the \xE9 and \xC9 rows
// show.
TEST(WildcardMatch, MatchesWithBacktracking) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* text;
        bool match;
    } cases[] = {
        {L"", L"", true},
        {L"", L"a", false},
        {L"*", L"", true},
        {L"*", L"anything", true},
        {L"***", L"", true},
        {L"?", L"", false},
        {L"?", L"a", true},
        {L"?", L"ab", false},
        {L"abc", L"abc", true},
        {L"abc", L"abd", false},
        {L"abc", L"ab", false},
        {L"ab", L"abc", false},
        {L"ABC", L"abc", false},
        {L"a*c", L"ac", true},
        {L"a*c", L"abbbc", true},
        {L"a*c", L"abbbd", false},
        {L"*.corp.local", L"ftp://srv.corp.local", true},
        {L"*.corp.local", L"ftp://srv.corp.local.evil", false},
        // Backtracking: the first candidate for "*" is wrong and must be retried.
        {L"*ab", L"aab", true},
        {L"*aab", L"aaab", true},
        {L"a*b*c", L"axbxbyc", true},
        {L"a*b*c", L"axbxbyd", false},
        {L"*a?c", L"abcabc", true},
        {L"*x*y", L"x_x_y_y", true},
        {L"*.a.b", L"x.a.a.b", true},
        {L"*?", L"", false},
        {L"*?", L"a", true},
        {L"a**", L"a", true},
        {L"*b*", L"aaa", false},
        {L"\xE9*", L"\xE9t\xE9", true},
        {L"\xC9*", L"\xE9t\xE9", false},
    };
    // Tracing "*aab" on "aaab": with '*' empty, "aa" fits but 'b' meets the third 'a'. The matcher
    // must return to the '*', let it take one 'a', and try again with "aab".
    for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(BuildAutoProxyOptions, AsksForDetectionAndScriptAsConfigured) {
    const std::wstring script = L"http://127.0.0.1/proxy.pac";
    const std::wstring none;
    // Left uninitialized and reused for all three calls, so BuildAutoProxyOptions has to set each
    // field itself and cannot rely on a cleared structure.
    WINHTTP_AUTOPROXY_OPTIONS options;

    BuildAutoProxyOptions(none, TRUE, options);
    EXPECT_EQ(options.dwFlags, static_cast<DWORD>(WINHTTP_AUTOPROXY_AUTO_DETECT));
    EXPECT_EQ(options.dwAutoDetectFlags, static_cast<DWORD>(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A));
    // Without a script the pointer must be null, not the address of an empty text.
    EXPECT_EQ(options.lpszAutoConfigUrl, nullptr);

    BuildAutoProxyOptions(script, FALSE, options);
    EXPECT_EQ(options.dwFlags, static_cast<DWORD>(WINHTTP_AUTOPROXY_CONFIG_URL));
    // The call before set the DHCP and DNS flags in the same structure; they must be gone now that
    // detection is off.
    EXPECT_EQ(options.dwAutoDetectFlags, 0u);
    // The structure borrows the caller's buffer instead of copying it, so the script string must
    // stay alive and unchanged as long as the options are in use.
    EXPECT_EQ(options.lpszAutoConfigUrl, script.c_str());

    BuildAutoProxyOptions(script, TRUE, options);
    EXPECT_EQ(options.dwFlags, static_cast<DWORD>(WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL));
    // Automatic logon stays off, so WinHTTP does not send the user's credentials by itself when
    // the server holding the script asks for them.
    EXPECT_FALSE(options.fAutoLogonIfChallenged);
    EXPECT_EQ(options.lpvReserved, nullptr);
    EXPECT_EQ(options.dwReserved, 0u);
}
