// A scratch folder per test, and helpers to read and list what is in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "support/unprivileged.h"
#include "word_output/line_writer.h"

namespace brisk::testing_support {

class TestFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/brisk-out-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        ::chmod(name, 0777);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::all, ec);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ec)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ec);
        }
        std::filesystem::remove_all(dir_, ec);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string path = Path(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The names in a folder (the scratch folder by default), hidden ones included.
    std::set<std::string> Names(const std::string& folder = {}) const {
        std::set<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder.empty() ? dir_ : folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string dir_;
};

// A test of the writer run twice: with the nameless temporaries that it makes
// where the file system allows, and with the named ones it falls back to
// where the file system refuses them.
class EachTemporaryKind : public TestFolder, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TestFolder::SetUp();
        SetNamelessTemporaries(GetParam());
    }
    void TearDown() override {
        SetNamelessTemporaries(true);
        TestFolder::TearDown();
    }
    static bool Nameless() { return GetParam(); }
};

inline std::string TemporaryKindName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Nameless" : "Named";
}

}  // namespace brisk::testing_support
