/*
 * Reads log records from a file or from captured text and picks out the tool's error-level
 * messages by a fixed line prefix. It also compares a failed run's errors with a clean run's and
 * keeps only the ones the failure added.
 */
#include "log_records.h"

#include <fstream>
#include <set>
#include <sstream>

std::vector<std::string> log_file_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int log_file_count(const std::string &path, std::string_view text)
{
    int count = 0;
    for (const std::string &line : log_file_lines(path))
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

std::vector<std::string> error_records(const std::string &log)
{
    static const std::string prefix = "error com.orvex.bluetooth Strelkit ";
    std::vector<std::string> records;
    std::stringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            records.push_back(line.substr(prefix.size()));
    return records;
}

std::vector<std::string> failure_records(const std::string &failed_log, const std::string &clean_log)
{
    const std::vector<std::string> clean = error_records(clean_log);
    const std::set<std::string> usual(clean.begin(), clean.end());
    std::vector<std::string> records;
    for (const std::string &record : error_records(failed_log))
        if (usual.count(record) == 0)
            records.push_back(record);
    return records;
}
