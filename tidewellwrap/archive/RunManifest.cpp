/*
 * Turns the record of a run into indented JSON text. BuildManifest writes the tool, run, step and
 * file data in turn, with StepJson building one object per step and the two public formatters
 * giving times and codes their text form. The JSON type keeps insertion order, so the order of the
 * assignments is the order of the fields in the output. Wide strings are converted to UTF-8 on the
 * way in.
 */
#include "archive/RunManifest.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "foundation/Utf8.h"

namespace {

using Json = nlohmann::ordered_json;

// Null means the time was not set, while a set time that does not convert becomes an empty string.
Json TimeOrNull(const std::optional<FILETIME>& time) { return time ? Json(IsoUtcTime(*time)) : Json(nullptr); }

Json StepJson(const ManifestStep& step) {
    Json json;
    json["name"] = WideToUtf8(step.name);
    json["order"] = step.order;
    json["method"] = WideToUtf8(step.method);
    json["ran"] = step.ran;
    // Present only for a step that did not run, so a reader must test ran before looking for it.
    if (!step.ran) json["skipped"] = step.skipped;
    json["started"] = TimeOrNull(step.started);
    json["finished"] = TimeOrNull(step.finished);
    // Null keeps a step without an exit code apart from one that returned 0.
    json["exitCode"] = step.exitCode ? Json(*step.exitCode) : Json(nullptr);
    json["result"] = step.result ? Json(ResultCodeText(*step.result)) : Json(nullptr);
    json["timedOut"] = step.timedOut;
    json["collected"] = {{"files", step.collected.files},
                         {"bytes", step.collected.bytes},
                         {"failed", step.collected.failed}};
    // Made an array first, so a step with nothing left out shows an empty array and not null.
    json["leftOut"] = Json::array();
    for (const ManifestLeftOut& record : step.leftOut) {
        Json names = Json::array();
        for (const std::wstring& name : record.names) names.push_back(WideToUtf8(name));
        json["leftOut"].push_back({{"collection", record.collection},
                                   {"limit", record.limit},
                                   {"files", record.files},
                                   {"bytes", record.bytes},
                                   {"names", names},
                                   {"namesOmitted", record.namesOmitted}});
    }
    return json;
}

}  // namespace

std::string IsoUtcTime(const FILETIME& utc) {
    SYSTEMTIME t = {};
    if (!::FileTimeToSystemTime(&utc, &t)) return std::string();
    char text[32];
    // Z is a literal: the fields are already UTC and are not shifted. A four-digit year gives 24
    // characters plus the terminator.
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

std::string ResultCodeText(uint32_t code) {
    char text[16];
    // Padded to eight digits, so 5 becomes 0x00000005; ten characters and the terminator fit the
    // buffer.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string BuildManifest(const ManifestRun& run, const std::vector<ManifestStep>& steps,
                          const std::vector<ManifestEntry>& files) {
    Json manifest;
    manifest["format"] = kManifestFormat;
    manifest["tool"] = {{"version", run.version},
                        {"signature", run.signature},
                        {"signatureVerdict", run.signatureVerdict.empty() ? Json() : Json(run.signatureVerdict)}};
    manifest["session"] = WideToUtf8(run.session);
    manifest["machineGuid"] = WideToUtf8(run.machineGuid);
    manifest["computer"] = WideToUtf8(run.computer);
    manifest["started"] = IsoUtcTime(run.started);
    manifest["finished"] = IsoUtcTime(run.finished);
    manifest["result"] = ResultCodeText(run.result);
    manifest["codePage"] = run.codePage;
    manifest["steps"] = Json::array();
    for (const ManifestStep& step : steps) manifest["steps"].push_back(StepJson(step));
    manifest["files"] = Json::array();
    for (const ManifestEntry& file : files)
        manifest["files"].push_back({{"path", WideToUtf8(file.path)},
                                     {"size", file.size},
                                     {"sha256", file.sha256},
                                     {"modified", IsoUtcTime(file.modified)}});
    // A name the code page could not carry must not stop the manifest: replace, never throw.
    return manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
