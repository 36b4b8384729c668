#pragma once
// A fresh folder of one test's own, removed with all it holds when the
// object goes: for transcripts, logs, summaries and the files a test writes.
#include <filesystem>
#include <string>

class temp_folder {
public:
    // Makes /tmp/NAME-XXXXXX; throws when it cannot.
    explicit temp_folder(const std::string &name = "strelkit-test");
    ~temp_folder();
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string string() const { return path_.string(); }
    std::filesystem::path operator/(const std::string &relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};
