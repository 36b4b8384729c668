/*
 * Steps through grouped option letters one call at a time, and keeps the word index and the
 * position inside the word in the caller's scanner.
 */
#include "os/option_scanner.h"

#include <cstdio>
#include <cstring>

int opt_next(opt_scanner &s, int argc, char *const argv[], const char *options)
{
    s.arg = nullptr;
    const bool quiet_missing = options[0] == ':';
    if (s.cluster == 0) {
        if (s.index >= argc || argv[s.index] == nullptr)
            return -1;
        const char *word = argv[s.index];
        // A lone "-", or a word that does not start with '-', ends the options and is not
        // consumed.
        if (word[0] != '-' || word[1] == '\0')
            return -1;
        if (std::strcmp(word, "--") == 0) {
            ++s.index;
            return -1;
        }
        s.cluster = 1;
    }

    const char *word = argv[s.index];
    const char letter = word[s.cluster++];
    const bool word_done = word[s.cluster] == '\0';
    s.letter = static_cast<unsigned char>(letter);
    // ':' is excluded because in the option string it marks an argument and is not a letter.
    const char *entry = (letter == ':') ? nullptr : std::strchr(options, letter);

    if (entry == nullptr) {
        if (s.report && !quiet_missing)
            std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], letter);
        if (word_done) {
            ++s.index;
            s.cluster = 0;
        }
        return '?';
    }
    if (entry[1] != ':') {
        if (word_done) {
            ++s.index;
            s.cluster = 0;
        }
        return s.letter;
    }
    // The option takes an argument: the rest of this word, or the next word.
    if (!word_done) {
        // For "-ofile", arg is "file", taken from the same word.
        s.arg = word + s.cluster;
        ++s.index;
        s.cluster = 0;
        return s.letter;
    }
    // For "-o file", the next word is taken as the argument even if it starts with '-'.
    ++s.index;
    s.cluster = 0;
    if (s.index >= argc || argv[s.index] == nullptr) {
        // With a leading ':', no message is printed and ':' is returned, so the caller reports the
        // missing argument itself.
        if (quiet_missing)
            return ':';
        if (s.report)
            std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], letter);
        return '?';
    }
    s.arg = argv[s.index++];
    return s.letter;
}
