#pragma once
// Runs the built-in start-up sequences of the device's catalogue row.

enum sequence_type { SEQUENCE_BOOT = 1, SEQUENCE_INIT = 2, SEQUENCE_DEEPSLEEP = 3 };

// The runner's own results besides 0 (the sequence or the script ran). A
// result that a command of the sequence gave is passed on as it is, whatever
// its number: sequence_outcome says which of the two gave it.
inline constexpr int SEQUENCE_RESULT_SCRIPT_CUT = 3;   // a script's read failed after some lines ran (as -f)
inline constexpr int SEQUENCE_RESULT_NO_SEQUENCE = 5;  // the device's row has none of that type
inline constexpr int SEQUENCE_RESULT_NO_FIRMWARE = 10; // no row for the device (or no product hash)
inline constexpr int SEQUENCE_RESULT_NO_VENDOR = 13;   // no row, and the Wi-Fi vendor never became known
inline constexpr int SEQUENCE_RESULT_BAD_TYPE = 15;    // no such sequence type

// What a sequence gave, and whether the runner gave it rather than a command.
struct sequence_outcome {
    int result;
    bool from_runner;
};

sequence_outcome run_builtin_sequence(int type);
int run_builtin_script(int type); // run_builtin_sequence(type).result

// The words for a result other than 0: the runner's own by its table, any
// other "a command's result".
const char *sequence_outcome_words(const sequence_outcome &outcome);
