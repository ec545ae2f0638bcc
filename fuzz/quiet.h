// Fuzz targets run with every log line off and the hex dumps of rejected
// packets sent to /dev/null, so that output does not dominate the run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "CommonLog.h"

inline void silenceOutput() {
    orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(5));
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
}
