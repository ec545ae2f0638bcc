/*
 * Formats the current wall-clock time in the local zone as date plus time of day.
 */
#include "Timestamp.h"

#include <ctime>

namespace orv {

std::string Timestamp::localtime() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof(text), "%F %T", &local);
    return text;
}

}  // namespace orv
