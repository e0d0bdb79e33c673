#pragma once
// The scanner's launch ticket: the current UTC time encrypted with a key derived from the
// build's pass phrase (identity/TicketPassPhrase.h), which the scanner shares.
#include <cstdint>
#include <string>

// The 8 ciphertext bytes of the current UTC FILETIME read as a little-endian number. When any
// step fails, the ticket of the last successful call in this process, or 0 if none succeeded.
[[nodiscard]] uint64_t MakeTicket();

// MakeTicket through the named CryptoAPI provider; the process-wide last good ticket is shared.
[[nodiscard]] uint64_t MakeTicketWithProvider(const wchar_t* provider);

// " %X %X": a blank, the high 32 bits, a blank, the low 32 bits (upper-case hexadecimal).
std::wstring FormatTicketText(uint64_t ticket);
