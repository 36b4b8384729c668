/*
 * Plain substring tests on captured output; returned_lines keeps the error-text lines that contain
 * " returned ", in order.
 */
#include "output_texts.h"

#include <sstream>

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string> returned_lines(const std::string &err)
{
    std::vector<std::string> lines;
    std::istringstream text(err);
    for (std::string line; std::getline(text, line);)
        if (has(line, " returned "))
            lines.push_back(line);
    return lines;
}
