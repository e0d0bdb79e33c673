# The byte that masks every byte of a kv.repos file. The scanner reads the same file, so
# the tool and any stand-in scanner must be built with the same value: link kv_mask and
# read it through tidewellwrap/proxy/KvRepositoryMask.h.
set(TIDEWELL_KV_MASK_BYTE "0x5A" CACHE STRING "Mask byte of kv.repos files (1-255)")
math(EXPR _tw_kv_mask_dec "${TIDEWELL_KV_MASK_BYTE}")
if(_tw_kv_mask_dec LESS 1 OR _tw_kv_mask_dec GREATER 255)
    message(FATAL_ERROR "TIDEWELL_KV_MASK_BYTE must be a byte value from 1 to 255, not ${TIDEWELL_KV_MASK_BYTE}")
endif()
math(EXPR _tw_kv_mask "${_tw_kv_mask_dec}" OUTPUT_FORMAT HEXADECIMAL)
add_library(kv_mask INTERFACE)
target_compile_definitions(kv_mask INTERFACE TIDEWELL_KV_MASK_BYTE=${_tw_kv_mask})
