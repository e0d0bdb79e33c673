// The manifest's JSON text and the SHA-256 that feeds it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/RunManifest.h"
#include "archive/Sha256.h"

namespace {

FILETIME Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
    SYSTEMTIME t = {};
    t.wYear = year, t.wMonth = month, t.wDay = day, t.wHour = hour, t.wMinute = minute, t.wSecond = second;
    t.wMilliseconds = ms;
    FILETIME f = {};
    ::SystemTimeToFileTime(&t, &f);
    return f;
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    Sha256 empty;
    EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 abc;
    ASSERT_TRUE(abc.Update("a", 1));
    ASSERT_TRUE(abc.Update("bc", 2));
    EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RunManifest, FieldsInOrderWithNullsForStepsThatDidNotRun) {
    ManifestRun run;
    run.version = "1.2.61.1081";
    run.signature = "signed";
    run.signatureVerdict = "signer not trusted here (0x800B0109)";
    run.session = L"2026.12.16-1617.23_GUID";
    run.machineGuid = L"GUID";
    run.computer = L"VM";
    run.started = Utc(2026, 12, 16, 16, 17, 23, 123);
    run.finished = Utc(2026, 12, 16, 16, 17, 30, 4);
    run.result = 0x80050002;
    run.codePage = 1251;

    ManifestStep ran;
    ran.name = L"updater";
    ran.order = 1;
    ran.method = L"executable";
    ran.ran = true;
    ran.started = Utc(2026, 12, 16, 16, 17, 24, 0);
    ran.finished = Utc(2026, 12, 16, 16, 17, 25, 500);
    ran.exitCode = 0xC0000005;
    ran.result = 0x80040005;
    ran.collected = {2, 5000000000ULL, 1};
    ManifestLeftOut bytes;
    bytes.collection = "Log";
    bytes.limit = "maxBytes=500 MB";
    bytes.reason = "over maxBytes=500 MB";
    bytes.files = 312;
    bytes.bytes = 44236000000ULL;
    bytes.names = {L"updater/Log/a/caf\u00e9.log"};
    bytes.namesOmitted = 311;
    ran.leftOut = {bytes};
    ManifestStep skipped;
    skipped.name = L"scout";
    skipped.order = -3;
    skipped.method = L"executable";
    skipped.skipped = kSkippedDisabled;

    ManifestEntry file{L"updater/Log/caf\u00e9.log", 3, "ab", Utc(2026, 1, 2, 3, 4, 5, 6)};
    const std::string text = BuildManifest(run, {ran, skipped}, {file});
    const auto json = nlohmann::ordered_json::parse(text);

    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "tool", "session", "machineGuid", "computer", "started",
                                               "finished", "result", "codePage", "steps", "files"}));
    EXPECT_EQ(json["format"], "tidewell-manifest/1");
    EXPECT_EQ(json["tool"]["version"], "1.2.61.1081");
    EXPECT_EQ(json["tool"]["signature"], "signed");
    EXPECT_EQ(json["tool"]["signatureVerdict"], "signer not trusted here (0x800B0109)");
    // An unsigned tool has no verdict to give.
    run.signature = "unsigned";
    run.signatureVerdict.clear();
    const auto unsignedTool = nlohmann::ordered_json::parse(BuildManifest(run, {}, {}))["tool"];
    EXPECT_EQ(unsignedTool["signature"], "unsigned");
    EXPECT_TRUE(unsignedTool["signatureVerdict"].is_null());
    EXPECT_EQ(json["started"], "2026-12-16T16:17:23.123Z");
    EXPECT_EQ(json["finished"], "2026-12-16T16:17:30.004Z");
    EXPECT_EQ(json["result"], "0x80050002");
    EXPECT_EQ(json["codePage"], 1251);
    EXPECT_EQ(ManifestRun().codePage, ::GetACP());

    const auto& first = json["steps"][0];
    EXPECT_EQ(first["exitCode"], 0xC0000005u);  // the whole unsigned code
    EXPECT_EQ(first["result"], "0x80040005");
    EXPECT_FALSE(first.contains("skipped"));
    EXPECT_EQ(first["collected"]["bytes"], 5000000000ULL);
    // What a limit left out, one record per collection and limit; the console's wording stays out.
    EXPECT_EQ(first["leftOut"].dump(), "[{\"collection\":\"Log\",\"limit\":\"maxBytes=500 MB\",\"files\":312,"
                                       "\"bytes\":44236000000,\"names\":[\"updater/Log/a/caf\xc3\xa9.log\"],"
                                       "\"namesOmitted\":311}]");
    const auto& second = json["steps"][1];
    EXPECT_EQ(second["ran"], false);
    EXPECT_EQ(second["skipped"], "disabled");
    EXPECT_EQ(second["order"], -3);
    for (const char* empty : {"started", "finished", "exitCode", "result"}) EXPECT_TRUE(second[empty].is_null()) << empty;
    EXPECT_TRUE(second["leftOut"].is_array() && second["leftOut"].empty());  // always there

    EXPECT_EQ(json["files"][0]["path"], "updater/Log/caf\xc3\xa9.log");
    EXPECT_EQ(json["files"][0]["modified"], "2026-01-02T03:04:05.006Z");
}

}  // namespace
