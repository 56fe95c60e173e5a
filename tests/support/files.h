#pragma once
// Scratch state for the tests: temporary directories, whole files read and written as text, and
// environment variables set for a scope.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamsel::testing {

// A fresh directory under the system temp directory, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string replace_all(std::string text, const std::string& from, const std::string& to);
// Names of the entries directly in `directory`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& directory);

// Sets (or, with no value, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ScopedEnv(std::string name, const char* value);  // nullptr removes
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tamsel::testing
