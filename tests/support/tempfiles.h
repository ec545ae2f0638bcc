// Temporary directories and whole-file reads and writes.
#pragma once

#include <map>
#include <string>

namespace orvtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

std::string readFile(const std::string& path);
// Occurrences of text in haystack, not overlapping.
int countIn(const std::string& haystack, const std::string& text);
void writeFile(const std::string& path, const std::string& content);
// File name -> content of every entry of a directory (none when it is absent).
std::map<std::string, std::string> filesIn(const std::string& dir);

}  // namespace orvtest
