/*
 * Gives tests a scratch directory that lasts as long as a TempDir object. Also provides helpers
 * that read and write whole files in binary mode, map a directory's entries to their contents, and
 * count substrings.
 */
#include "tempfiles.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    char pattern[] = "/tmp/orvtest-XXXXXX";
    char* made = mkdtemp(pattern);
    // When mkdtemp fails the object uses /tmp itself, and the destructor compares against exactly
    // that path so it never deletes /tmp.
    _path = made ? made : "/tmp";
}

TempDir::~TempDir() {
    std::error_code error;
    if (_path != "/tmp") fs::remove_all(_path, error);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        found[entry.path().filename().string()] = readFile(entry.path().string());
    }
    return found;
}

int countIn(const std::string& haystack, const std::string& text) {
    int count = 0;
    // The search resumes after each match, so matches never overlap: countIn("aaaa", "aa") finds
    // offsets 0 and 2 and returns 2.
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

}  // namespace orvtest
