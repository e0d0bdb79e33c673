#include "run/StartTime.h"

const SYSTEMTIME& GetStartTime() {
    static const SYSTEMTIME startTime = [] {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        return now;
    }();
    return startTime;
}

namespace {
// Reads the clock during static initialisation, before the entry function starts.
const SYSTEMTIME& g_startTimeAtLoad = GetStartTime();
}  // namespace
