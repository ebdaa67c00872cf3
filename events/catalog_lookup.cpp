// catalog_text over the table that tools/mc_table.py generates from
// events/messages.mc at build time, so the texts exist only in the .mc file.
#include "events/catalog.h"

#include <cstddef>

namespace
{

struct CatalogEntry {
    uint32_t id;
    const char *english;
    const char *dutch;
};

// Sorted by identifier.
constexpr CatalogEntry catalog_entries[] = {
#include "events/catalog_table.inc"
};

} // namespace

const char *catalog_text(uint32_t message_id, bool dutch)
{
    size_t low = 0;
    size_t high = sizeof catalog_entries / sizeof catalog_entries[0];
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (catalog_entries[mid].id < message_id) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == sizeof catalog_entries / sizeof catalog_entries[0] ||
        catalog_entries[low].id != message_id) {
        return nullptr;
    }
    return dutch ? catalog_entries[low].dutch : catalog_entries[low].english;
}
