#pragma once
// Runs many programs as children at once, a bounded number at a time, each
// with its own time limit; for tests whose children mostly wait.
#include "child_process.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct child_job {
    std::vector<std::string> argv;
    child_env env; // set (value) or unset (nullopt)
    std::chrono::milliseconds limit{20000};
};

// One result per job, in the jobs' order. Standard input is empty; the
// outputs are gathered in full. Call it from a single-threaded test.
std::vector<child_result> run_children(const std::vector<child_job> &jobs, size_t at_once);
