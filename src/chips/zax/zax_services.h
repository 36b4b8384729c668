#pragma once
// What the zax command set asks of the rest of the tool, as one table of
// functions, so that unit tests can answer in their place.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct zax_services {
    const char *(*chip_name)();
    const char *(*product_hash)();
    int (*device_name)(char *area, size_t size);

    int (*transport_kind)();
    uint32_t (*transport_speed)();
    int (*local_mac_address)(uint8_t address[6]);
    int (*zax_calibration)(uint8_t **copy, uint16_t *length);
    int (*zax_calibration_by_type)(uint8_t **copy, uint16_t *length, int type);

    int (*send_command_wait)(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                             uint8_t wait_event);
    int (*read_local_version)(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                              uint8_t *lmp_version, uint16_t *lmp_subversion, int print);
    int (*command_hci)(int argc, char **argv, char **reply);
    int (*run_command_line)(const char *line, char **reply);
    int (*run_builtin_script)(int type);

    int32_t (*catalogue_read)(uint32_t length, uint8_t *destination);
    int32_t (*catalogue_rewind)();
    const char *(*catalogue_default_file)();
    void (*current_file_set)(const char *text);
    int32_t (*regulatory_get)(const char *hash, uint8_t *destination, size_t capacity);

    ssize_t (*random_bytes)(void *buffer, size_t length);
    void (*pause_ms)(uint32_t milliseconds);
};

extern zax_services zax_svc;

// The services of the running tool.
zax_services zax_services_default();
