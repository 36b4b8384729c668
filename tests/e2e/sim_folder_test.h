#pragma once
// A test of the built programs on the simulated device: strelkit-sim is
// there, and the test has a folder of its own (transcripts, logs, files it
// writes), removed after it.
#include "child_process.h"
#include "temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

class sim_folder_test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(std::filesystem::exists(built_program("strelkit-sim"))); }

    const temp_folder scratch{"strelkit-e2e"};
    const std::string folder = scratch.string();
};
