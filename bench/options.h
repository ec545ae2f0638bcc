// Command-line options of the benchmarks: "--key value" pairs.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// "1,2,3" as numbers.
template <typename Number = int>
std::vector<Number> parseList(const char* text) {
    std::vector<Number> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(static_cast<Number>(atol(item.c_str())));
    return out;
}

// Calls take(key, value) for each "--key value" pair of the command line.
template <typename Take>
void forEachOption(int argc, char** argv, const Take& take) {
    for (int i = 1; i + 1 < argc; i += 2) take(std::string(argv[i]), argv[i + 1]);
}

}  // namespace bench
