// The regulatory store: one copy of each registered blob, first registration wins.
#include "firmware/regulatory.h"

#include "firmware/regulatory_store.h"
#include "os/log.h"

#include <cstring>
#include <new>

// Created by the first call to regulatory_data_add that passes the argument checks, and never
// freed. While it is null, regulatory_data_get finds nothing.
constinit regulatory_map *regulatory_table = nullptr;

int32_t regulatory_data_add(const char *hash, const uint8_t *blob, int32_t length)
{
    // A null blob is accepted only with length 0, which stores an empty vector. Every rejection
    // still returns 0, like every other path.
    if (hash == nullptr || length < 0 || (blob == nullptr && length > 0))
        return 0;
    if (regulatory_table == nullptr) {
        regulatory_table = new (std::nothrow) regulatory_map; // lives for the whole process
        if (regulatory_table == nullptr)
            return 0;
    }
    // A second registration of the same hash is dropped silently, even with different bytes, and
    // writes no debug record.
    if (regulatory_table->find(hash) != regulatory_table->end())
        return 0;
    try {
        regulatory_table->emplace(hash, std::vector<uint8_t>(blob, blob + length));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    os_log(strelkit_log, OS_LOG_DEBUG, "Regulatory data added for %s", hash);
    return 0;
}

int32_t regulatory_data_get(const char *hash, uint8_t *destination, size_t capacity)
{
    const std::vector<uint8_t> *blob = nullptr;
    if (hash != nullptr && regulatory_table != nullptr) {
        if (auto found = regulatory_table->find(hash); found != regulatory_table->end())
            blob = &found->second;
    }
    if (blob == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "Regulatory data for %s does not exist", hash != nullptr ? hash : "(null)");
        return REGULATORY_ERROR;
    }
    // An exact fit is allowed: a 100-byte blob copies with capacity 100, while capacity 99 gives
    // REGULATORY_ERROR and copies nothing.
    if (blob->size() > capacity) {
        os_log(strelkit_log, OS_LOG_ERROR, "Regulatory data for %s is %zu bytes, more than the room of %zu", hash,
               blob->size(), capacity);
        return REGULATORY_ERROR;
    }
    // An empty blob copies nothing, so destination is never touched for it.
    if (!blob->empty())
        std::memcpy(destination, blob->data(), blob->size());
    return 0;
}
