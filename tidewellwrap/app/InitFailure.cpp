#include "app/InitFailure.h"

namespace {

std::wstring SystemError(DWORD error) { return L" (system error " + std::to_wstring(error) + L")"; }

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

std::wstring WriteFailureText(DWORD systemError, const std::wstring& path) {
    switch (systemError) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return L"No room on the disk for " + path + SystemError(systemError) + L".";
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return L"No right to write " + path + SystemError(systemError) + L".";
        default:
            return L"Cannot write " + path + SystemError(systemError) + L".";
    }
}

std::wstring PayloadFailureText(const PayloadFailure& failure) {
    switch (failure.problem) {
        case PayloadProblem::NotFound:
            return L"No payload found in " + failure.subject + L": this copy of the tool carries nothing to run.";
        case PayloadProblem::OwnFileUnreadable:
            return L"The tool cannot read its own file " + failure.subject + SystemError(failure.systemError) + L".";
        case PayloadProblem::CannotWrite:
            return WriteFailureText(failure.systemError, failure.subject);
        case PayloadProblem::Damaged: {
            const std::wstring what = failure.subject.empty()
                                          ? L"7z error " + std::to_wstring(failure.code)
                                          : L"\"" + failure.subject + L"\" " + Widen(failure.why);
            return L"The payload is damaged (" + what + L"): the tool's file was cut short or changed; use a fresh copy.";
        }
        case PayloadProblem::NameRefused:
            if (!failure.other.empty())
                return L"The payload holds names Windows takes for one file: \"" + failure.subject + L"\" and \"" +
                       failure.other + L"\".";
            return L"The payload holds a name Windows refuses: \"" + failure.subject + L"\" (" + Widen(failure.why) +
                   L").";
        case PayloadProblem::NoMemory:
            return L"Not enough memory to extract the payload.";
        case PayloadProblem::None:
            break;
    }
    return std::wstring();
}
