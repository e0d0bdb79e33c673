#pragma once
// Why the payload could not be made ready in the work folder, as the console tells it.
#include <windows.h>

#include <string>

enum class PayloadProblem {
    None,
    NotFound,           // no marker in the program's own file: nothing was appended to it
    OwnFileUnreadable,  // the program's own file cannot be opened or read
    CannotWrite,        // a file of the work folder cannot be created or written (room, rights)
    Damaged,            // the appended archive is cut short, changed or unreadable
    NameRefused,        // an entry's name Windows would not keep, or two that are one file
    NoMemory,
};

struct PayloadFailure {
    PayloadProblem problem = PayloadProblem::None;
    DWORD systemError = 0;  // OwnFileUnreadable, CannotWrite
    int code = 0;           // Damaged: Extract7z's result
    std::wstring subject;   // the file concerned, or the entry name refused
    std::wstring other;     // NameRefused by a clash: the earlier entry it meets
    std::string why;        // NameRefused: what is wrong with the name; Damaged: what was found
};

inline PayloadFailure MakePayloadFailure(PayloadProblem problem, DWORD systemError, const std::wstring& subject,
                                         int code = 0) {
    PayloadFailure failure;
    failure.problem = problem;
    failure.systemError = systemError;
    failure.code = code;
    failure.subject = subject;
    return failure;
}
