#pragma once
// For the tests of the Windows build: the Windows platform tests cannot link the test support
// (it needs the HTTP server library), and the stand-in child's record is read by both those
// tests and the end-to-end suite.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamsel::windows_testing {

// A fresh directory under the temporary directory, removed with its contents at the end.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("tamsel-win-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// What the stand-in child (standin_child.cpp) recorded in `file`: its working directory, then
// its arguments after the first, each field ended by a NUL.
inline std::vector<std::string> standin_record(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.str()) {
        if (c == '\0') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    return fields;
}

}  // namespace tamsel::windows_testing
