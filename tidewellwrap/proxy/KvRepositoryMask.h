#pragma once
// The mask byte of kv.repos files, set at build time (CMake cache variable
// TIDEWELL_KV_MASK_BYTE, target kv_mask). Everything that reads or writes the file takes it
// from here.
#include <cstdint>

#ifndef TIDEWELL_KV_MASK_BYTE
#error "TIDEWELL_KV_MASK_BYTE is not defined: link the kv_mask CMake target"
#endif

constexpr uint8_t kKvRepositoryMaskByte = static_cast<uint8_t>(TIDEWELL_KV_MASK_BYTE);
static_assert(TIDEWELL_KV_MASK_BYTE >= 1 && TIDEWELL_KV_MASK_BYTE <= 255, "mask must be one non-zero byte");
