// The time unit of every time-out in the test support.
#pragma once

#include <chrono>

namespace orvtest {

using Millis = std::chrono::milliseconds;

}  // namespace orvtest
