#pragma once
// Stands in for the catalogue, the regulatory store and the sequence runner
// under a release's generated rows: records every registration in order and
// the sequence each row function asks to run.
#include <cstdint>

#include "catalogue/builtin_sequences.h"
#include "firmware/catalogue.h"

struct recorded_registration {
    bool regulatory;
    const char *hash, *chip, *vendor, *file, *ptb_pattern, *sha256;
    start_sequence boot, init, deepsleep;
    int32_t size;          // image size, or the blob's length
    const uint8_t *bytes;  // image, or the blob
};

struct registration_record {
    recorded_registration entries[512];
    uint32_t count;
    const builtin_sequence *last_run;
};

extern registration_record recorded;
