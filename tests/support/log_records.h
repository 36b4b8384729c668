#pragma once
// The tool's log as the tests read it: one record a line,
// "level subsystem category message".
#include <string>
#include <string_view>
#include <vector>

// The lines of a log file, a record each; none while there is no file.
std::vector<std::string> log_file_lines(const std::string &path);
// How many of them contain text.
int log_file_count(const std::string &path, std::string_view text);

// The messages of the tool's own error-level records, in order.
std::vector<std::string> error_records(const std::string &log);

// The error records of a failed run that a clean run of the same commands
// does not give: what the failure itself logged.
std::vector<std::string> failure_records(const std::string &failed_log, const std::string &clean_log);
