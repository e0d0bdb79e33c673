#pragma once
// The pass phrase of the scanner's launch ticket, set at build time (CMake cache variable
// TIDEWELL_TICKET_PASS_PHRASE, target ticket_pass_phrase). The tool and the scanner take it
// from here.
#include <cstddef>

#ifndef TIDEWELL_TICKET_PASS_PHRASE
#error "TIDEWELL_TICKET_PASS_PHRASE is not defined: link the ticket_pass_phrase CMake target"
#endif

#define TW_TICKET_WIDEN2(x) L##x
#define TW_TICKET_WIDEN(x) TW_TICKET_WIDEN2(x)

inline constexpr wchar_t kTicketPassPhrase[] = TW_TICKET_WIDEN(TIDEWELL_TICKET_PASS_PHRASE);
inline constexpr size_t kTicketPassPhraseLength = sizeof(kTicketPassPhrase) / sizeof(wchar_t) - 1;
static_assert(kTicketPassPhraseLength == 15, "the ticket pass phrase has 15 characters");

// The key is derived from this many bytes of the phrase's UTF-16LE form: its length in
// characters taken as a byte count, as the scanner does.
inline constexpr size_t kTicketHashedBytes = kTicketPassPhraseLength;
