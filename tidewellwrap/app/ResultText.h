#pragma once
// The run's result in words, for the console's last line.
#include <cstdint>
#include <string>

// For example "0x80050002: a tool could not be started (system error 2)".
std::string DescribeResult(uint32_t result);
