#pragma once

#include <chrono>
#include <string>

namespace orv {

class Timestamp {
public:
    // Local time now as "%F %T".
    static std::string localtime();

private:
    std::chrono::system_clock::time_point _beginTimePoint = std::chrono::system_clock::now();
};

}  // namespace orv
