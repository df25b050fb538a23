// A test fixture that points XDG_STATE_HOME (where the crash log lives) at a folder of the
// test's own for its duration, and puts the old value back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kv {

class PrivateStateFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kv-crashlog-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        const char* old = std::getenv("XDG_STATE_HOME");
        oldState_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    }
    void TearDown() override {
        if (oldState_)
            setenv("XDG_STATE_HOME", oldState_->c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
        std::filesystem::remove_all(dir_);
    }
    // A file of the program's state folder.
    std::filesystem::path file(const char* name = "crash.log") const {
        return dir_ / "state" / "Korvane" / name;
    }
    std::filesystem::path dir_;
    std::optional<std::string> oldState_;
};

}  // namespace kv
