# The pass phrase of the scanner's launch ticket. The scanner decrypts the ticket with the same
# text, so the tool and any stand-in scanner must be built with the same value: link
# ticket_pass_phrase and read it through tidewellwrap/identity/TicketPassPhrase.h.
set(TIDEWELL_TICKET_PASS_PHRASE "Fw7-Tkt!Wren@15" CACHE STRING "Pass phrase of the scanner ticket (15 characters: letters, digits, _.!@+=:,~-)")
string(LENGTH "${TIDEWELL_TICKET_PASS_PHRASE}" _tw_ticket_length)
# Only characters that pass unchanged through a compiler definition and the test environment.
if(NOT _tw_ticket_length EQUAL 15 OR NOT TIDEWELL_TICKET_PASS_PHRASE MATCHES "^[A-Za-z0-9_.!@+=:,~-]+$")
    message(FATAL_ERROR "TIDEWELL_TICKET_PASS_PHRASE must be 15 characters from A-Z a-z 0-9 _.!@+=:,~- (got '${TIDEWELL_TICKET_PASS_PHRASE}')")
endif()
add_library(ticket_pass_phrase INTERFACE)
target_compile_definitions(ticket_pass_phrase INTERFACE "TIDEWELL_TICKET_PASS_PHRASE=\"${TIDEWELL_TICKET_PASS_PHRASE}\"")
