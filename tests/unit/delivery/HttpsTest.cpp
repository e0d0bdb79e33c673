// The HTTPS way's decisions without a network: pins, proxy logins, the request URL, and what
// each way a request can end becomes (code, retry, console words).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "app/ResultText.h"
#include "delivery/EarlyCheck.h"
#include "delivery/HttpsUpload.h"
#include "run/ResultCode.h"

namespace {

const std::string kUrl = "https://intake.example:443/upload/VM_run.zip";
const std::wstring kPin = L"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST(HttpsAuthorization, TokenWinsThenBasicOverUtf8ThenNothing) {
    EXPECT_EQ(Base64(""), "");
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");

    HttpsTarget target;
    EXPECT_EQ(AuthorizationHeader(target), "");
    target.username = L"Aladdin";
    target.password = L"open sesame";
    EXPECT_EQ(AuthorizationHeader(target), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    target.password = L"\u00e9";  // UTF-8, not the ANSI code page
    EXPECT_EQ(AuthorizationHeader(target), "Authorization: Basic QWxhZGRpbjrDqQ==");
    target.token = L"t0k3n";
    EXPECT_EQ(AuthorizationHeader(target), "Authorization: Bearer t0k3n");
}

TEST(HttpsPin, OnlySha256KeyPinsSeparatedBySemicolons) {
    const struct {
        std::wstring pin;
        bool ok;
    } cases[] = {
        {kPin, true},
        {kPin + L";" + kPin, true},
        {L"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
        {L"", false},
        {L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},  // a certificate's hex hash
        {L"SHA256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", false},
        {L"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", false},    // no padding
        {L"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV=", false},   // bits past the 32 bytes
        {L"sha256//47DEQpj8HBSa-_TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", false},   // URL-safe alphabet
        {kPin + L";", false},
        {L";" + kPin, false},
        {L"C:\\keys\\server.der", false},  // libcurl would read a file by that name
    };
    for (const auto& c : cases) EXPECT_EQ(IsKeyPinList(c.pin), c.ok) << std::string(c.pin.begin(), c.pin.end());
}

TEST(HttpsProxy, TheRunsOwnProxyListServesTheUrlBeforeTheSystemIsAsked) {
    EXPECT_EQ(ProxyFromRunList(L"", L"https://intake.example/"), L"");
    EXPECT_EQ(ProxyFromRunList(L"127.0.0.1:8888", L"https://intake.example/"), L"127.0.0.1:8888");
    EXPECT_EQ(ProxyFromRunList(L"http=a:80;https=b:443", L"https://intake.example/"), L"b:443");
    EXPECT_EQ(ProxyFromRunList(L":8080", L"https://intake.example/"), L"");
    EXPECT_EQ(ProxyFromRunList(L"proxy.lan", L"https://intake.example/"), L"proxy.lan:80");  // as Windows reads it
    EXPECT_EQ(ProxyFromRunList(L"https=user:pw@proxy.lan", L"https://intake.example/"), L"proxy.lan:80");
    EXPECT_EQ(ProxyFromRunList(L"https=user:pw@b:443", L"https://intake.example/"), L"b:443");
    EXPECT_EQ(ProxyFromRunList(L"user:p@ss@c:8080", L"https://intake.example/"), L"c:8080");
    // A ";" in the password is not taken for the end of an entry: the user name is no proxy.
    EXPECT_EQ(ProxyFromRunList(L"jdoe:pa;ss@d:3128", L"https://intake.example/"), L"d:3128");
    EXPECT_EQ(ProxyFromRunList(L"http=a:80;https=jdoe:pa;ss@d:3128", L"https://intake.example/"), L"d:3128");
}

TEST(HttpsProxy, TheLoginComesFromTheChosenEntryOfTheRunsList) {
    const struct {
        std::wstring list, address;
        bool has;
        std::wstring user, password;
    } cases[] = {
        {L"https=alice:s3cret@p:3128", L"p:3128", true, L"alice", L"s3cret"},
        {L"alice:s3:cr@t@p:3128", L"p:3128", true, L"alice", L"s3:cr@t"},
        {L"http://alice:pw@P:3128", L"p:3128", true, L"alice", L"pw"},
        {L"http=a:80;https=jdoe:pa;ss@d:3128", L"d:3128", true, L"jdoe", L"pa;ss"},
        {L"http=bob:x@a:80;https=d:3128", L"d:3128", false, L"", L""},  // another entry's login
        {L"alice@p:3128", L"p:3128", true, L"alice", L""},
        {L"p:3128", L"p:3128", false, L"", L""},
        {L"https=alice:pw@p", L"p:80", true, L"alice", L"pw"},  // no port: 80
        {L"alice:pw@p:8080", L"p:80", false, L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring user, password;
        EXPECT_EQ(ProxyLoginFromRunList(c.list, c.address, user, password), c.has);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

TEST(HttpsRequestUrl, ThePathIsPercentEncodedWhereAUrlMayNotHoldIt) {
    EXPECT_EQ(HttpsRequestUrl({L"intake.example", 443, L"/upload/VM_run.zip"}),
              "https://intake.example:443/upload/VM_run.zip");
    EXPECT_EQ(HttpsRequestUrl({L"[::1]", 8443, L"/case 42/Pr\u00fcfung/a\"b"}),
              "https://[::1]:8443/case%2042/Pr%C3%BCfung/a%22b");
    EXPECT_EQ(HttpsRequestUrl({L"h", 443, L"/already%20encoded/"}), "https://h:443/already%20encoded/");
}

HttpsOutcome Answer(long status) {
    HttpsOutcome outcome;
    outcome.status = status;
    return outcome;
}
HttpsOutcome Failure(int curlCode, long proxyStatus = 0) {
    HttpsOutcome outcome;
    outcome.curlCode = curlCode;
    outcome.proxyStatus = proxyStatus;
    outcome.viaProxy = proxyStatus != 0;
    return outcome;
}

TEST(HttpsOutcome, EachWayARequestEndsHasItsCodeRetryAndWords) {
    const struct {
        HttpsOutcome outcome;
        uint32_t code;
        bool transient;
        const char* text;
    } cases[] = {
        {Answer(201), RESULT_SUCCESS, false, ""},
        {Answer(200), RESULT_SUCCESS, false, ""},
        {Answer(204), RESULT_SUCCESS, false, ""},
        {Answer(401), 0x80090191, false, "HTTP 401"},
        {Answer(403), 0x80090193, false, "HTTP 403"},
        {Answer(302), 0x8009012E, false, "HTTP 302"},  // no redirect is followed
        {Answer(500), 0x800901F4, true, "HTTP 500"},
        {Answer(503), 0x800901F7, true, "HTTP 503"},
        {Failure(CURLE_RECV_ERROR, 407), 0x80093197, false, "HTTP 407 from the proxy"},
        {Failure(CURLE_RECV_ERROR, 403), 0x80093193, false, "HTTP 403 from the proxy"},
        {Failure(CURLE_RECV_ERROR, 503), 0x800931F7, true, "HTTP 503 from the proxy"},
        {Failure(CURLE_SSL_PINNEDPUBKEYNOTMATCH, 200), 0x80092F89, false, "error 12169"},  // through the tunnel
        {Failure(CURLE_SSL_PINNEDPUBKEYNOTMATCH), 0x80092F89, false, "error 12169"},
        {Failure(CURLE_PEER_FAILED_VERIFICATION), 0x80092F0D, false, "error 12045"},
        {Failure(CURLE_COULDNT_CONNECT), 0x80092EFD, true, "error 12029"},
        {Failure(CURLE_COULDNT_RESOLVE_HOST), 0x80092EE7, true, "error 12007"},
        {Failure(CURLE_COULDNT_RESOLVE_PROXY), 0x80092EE7, true, "error 12007"},
        {Failure(CURLE_OPERATION_TIMEDOUT), 0x80092EE2, true, "error 12002"},
        {Failure(CURLE_SEND_ERROR), 0x80092EFE, true, "error 12030"},
        {Failure(CURLE_RECV_ERROR, 200), 0x80092EFE, true, "error 12030"},  // reset inside the tunnel
        {Failure(CURLE_GOT_NOTHING), 0x80092EFE, true, "error 12030"},
        {Failure(CURLE_SSL_CONNECT_ERROR), 0x80092F7D, true, "error 12157"},
        {Failure(CURLE_OUT_OF_MEMORY), 0x80092EE4, false, "error 12004"},
        {Answer(0), 0x80092EFE, true, "error 12030"},  // no status line at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpsResultCode(c.outcome), c.code) << c.text;
        const uint16_t low = HttpsFailureCode(c.outcome);
        EXPECT_EQ(IsTransientHttpsFailure(low), c.transient) << c.text;
        if (low) {
            EXPECT_EQ(HttpsCodeText(low), c.text);
        }
    }
    // The archive that cannot be read is ours to fix, whatever libcurl said after.
    HttpsOutcome unreadable = Failure(CURLE_ABORTED_BY_CALLBACK);
    unreadable.localFailure = kHttpsInternalFailure;
    EXPECT_EQ(HttpsResultCode(unreadable), 0x80092EE4u);
}

TEST(HttpsOutcome, ASuccessAnsweredBeforeTheWholeBodyLeftIsNoSuccess) {
    const struct {
        uint64_t size, sent;
        uint32_t code;
    } cases[] = {
        {0, 0, RESULT_SUCCESS},  // the early check's HEAD has no body
        {5000000000ull, 5000000000ull, RESULT_SUCCESS},
        {5000000000ull, 0, 0x80092EFE},  // 200 before a byte of the archive left: tried again
        {5000000000ull, 5000000000ull - 1, 0x80092EFE},
    };
    for (const auto& c : cases) {
        HttpsOutcome outcome = Answer(200);
        outcome.bodySize = c.size;
        outcome.bodySent = c.sent;
        EXPECT_EQ(HttpsResultCode(outcome), c.code) << c.sent << " of " << c.size;
        EXPECT_EQ(IsTransientHttpsFailure(HttpsFailureCode(outcome)), c.code != RESULT_SUCCESS);
    }
}

TEST(HttpsOutcome, TheConsoleSaysWhatFailedAndNeverCallsANetworkErrorAStatus) {
    HttpsOutcome pin = Failure(CURLE_SSL_PINNEDPUBKEYNOTMATCH);
    EXPECT_EQ(HttpsFailureLine(pin, kUrl, ""),
              "HTTPS upload failed: the server's key does not match the pin; nothing was sent to " + kUrl +
                  " (error 12169).");
    pin.serverKeyPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    EXPECT_EQ(HttpsFailureLine(pin, kUrl, ""),
              "HTTPS upload failed: the server's key does not match the pin; nothing was sent to " + kUrl +
                  " (its key: sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=).");
    EXPECT_EQ(HttpsFailureLine(Failure(CURLE_PEER_FAILED_VERIFICATION), kUrl, ""),
              "HTTPS upload failed: the server's certificate is not trusted; nothing was sent to " + kUrl +
                  " (error 12045).");
    EXPECT_EQ(HttpsFailureLine(Failure(CURLE_RECV_ERROR, 403), kUrl, "p:3128"),
              "HTTPS upload failed: the proxy p:3128 refused the tunnel to " + kUrl + " (HTTP 403 from the proxy).");
    HttpsOutcome login = Failure(CURLE_RECV_ERROR, 407);
    EXPECT_EQ(HttpsFailureLine(login, kUrl, "p:3128"),
              "HTTPS upload failed: the proxy p:3128 wants a login (HTTP 407 from the proxy).");
    login.proxyLoginGiven = true;
    EXPECT_EQ(HttpsFailureLine(login, kUrl, "p:3128"),
              "HTTPS upload failed: the proxy p:3128 refused the login (HTTP 407 from the proxy).");
    EXPECT_EQ(HttpsFailureLine(Failure(CURLE_COULDNT_CONNECT), kUrl, ""),
              "HTTPS upload failed: cannot reach intake.example:443 (error 12029).");
    EXPECT_EQ(HttpsFailureLine(Failure(CURLE_COULDNT_CONNECT), kUrl, "p:3128"),
              "HTTPS upload failed: cannot reach the proxy p:3128 (error 12029).");
    EXPECT_EQ(HttpsFailureLine(Failure(CURLE_SEND_ERROR), kUrl, ""),
              "HTTPS upload failed: the connection to " + kUrl + " was reset (error 12030).");
    EXPECT_EQ(HttpsFailureLine(Answer(401), kUrl, ""), "HTTPS upload failed: the server refused " + kUrl + " (HTTP 401).");
    // A reset was once read back as "HTTP 10054".
    EXPECT_EQ(DescribeResult(0x80092746), "0x80092746: the HTTPS upload failed: the upload could not be made (error 10054)");
}

TEST(HttpsEarlyCheck, ReachableUnlessTheServerCannotTakeTheUpload) {
    EXPECT_EQ(HttpsCheckProblem(Answer(401), ""), "");  // the folder wants the login the upload will send
    EXPECT_EQ(HttpsCheckProblem(Answer(405), ""), "");
    EXPECT_EQ(HttpsCheckProblem(Answer(200), ""), "");
    EXPECT_EQ(HttpsCheckProblem(Answer(502), ""), "HTTP 502");
    EXPECT_EQ(HttpsCheckProblem(Failure(CURLE_COULDNT_CONNECT), ""), "error 12029");
    EXPECT_EQ(HttpsCheckProblem(Failure(CURLE_PEER_FAILED_VERIFICATION), ""),
              "the server's certificate is not trusted (error 12045)");
    EXPECT_EQ(HttpsCheckProblem(Failure(CURLE_RECV_ERROR, 407), "p:3128"),
              "the proxy p:3128 wants a login (HTTP 407 from the proxy)");
    HttpsOutcome pin = Failure(CURLE_SSL_PINNEDPUBKEYNOTMATCH);
    pin.serverKeyPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    EXPECT_EQ(HttpsCheckProblem(pin, ""),
              "the server's key does not match the pin (its key: sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=)");
    EXPECT_EQ(EarlyCheckLine("HTTPS", L"https://intake.example:443/upload/", "", L"C:\\run\\Output"),
              "HTTPS target https://intake.example:443/upload/ reachable.\n\n");
}

TEST(UploadProgress, SizesPastFourGigabytesAndPercentCappedAtAHundred) {
    EXPECT_EQ(UploadProgressLine(120500000, 200000000), "Uploading: 120.5 MB of 200.0 MB (60%)");
    const uint64_t big = 5ull * 1024 * 1024 * 1024 + 7;  // past what 32 bits hold
    EXPECT_EQ(UploadProgressLine(big / 2, big), "Uploading: 2684.4 MB of 5368.7 MB (49%)");
    EXPECT_EQ(UploadProgressLine(big, big), "Uploading: 5368.7 MB of 5368.7 MB (100%)");
    EXPECT_EQ(UploadProgressLine(big + 1, big), "Uploading: 5368.7 MB of 5368.7 MB (100%)");
    EXPECT_EQ(UploadProgressLine(0, 0), "Uploading: 0.0 MB of 0.0 MB (100%)");
}

}  // namespace
