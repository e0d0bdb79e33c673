#pragma once
// The FTP server's last answer on this thread, as WinINet keeps it.
#include <string>

// The number an FTP answer starts with ("550 File exists." gives 550), read as a decimal
// integer after optional blanks; -1 when the text does not start with one.
int ParseFtpResponseNumber(const std::wstring& text);

// Reads the server's last answer into text (empty when there is none) and returns its
// number, or -1 when the answer cannot be read or carries no number.
int GetFtpLastResponse(std::wstring& text);

// The answer as the console may show it: its last line that holds anything, in printable ASCII
// (control characters made blanks, other characters "?": the text comes from the server) and
// cut at 200 characters.
std::wstring FtpAnswerForConsole(const std::wstring& answer);

// The error of a WinINet call that has just failed. Wine's FtpPutFileW fails without setting one
// after an answer longer than it can hold: such a failure must never read as success.
unsigned long FailedCallError();

// Whether WinINet's error comes from the server's answer (an unexpected answer, a refused
// login), so that the last answer says why.
bool IsServerAnswerError(unsigned long error);
