// The token information writer, fed records whose texts, flags and numbers are
// whatever a card library hands over. Must hold: every record and the whole
// list are valid JSON, the writer writes exactly as many bytes as it measured
// (into a block of exactly that size, so ASan sees any byte beyond), and the
// built document is one zero-terminated text of the measured size.
#include "encoding/token_json.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/json_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

static void take_bytes(FuzzedDataProvider &input, void *field, size_t size)
{
    // Short input leaves the rest zero: a NUL inside a field is a case of its own.
    memset(field, 0, size);
    input.ConsumeData(field, size);
}

static CK_VERSION take_version(FuzzedDataProvider &input)
{
    CK_VERSION version;
    version.major = input.ConsumeIntegral<CK_BYTE>();
    version.minor = input.ConsumeIntegral<CK_BYTE>();
    return version;
}

static void take_record(FuzzedDataProvider &input, TokenRecord *record)
{
    memset(record, 0, sizeof *record);
    record->slot_id = input.ConsumeIntegral<CK_ULONG>();
    take_bytes(input, record->slot.slotDescription, sizeof record->slot.slotDescription);
    take_bytes(input, record->slot.manufacturerID, sizeof record->slot.manufacturerID);
    record->slot.flags = input.ConsumeIntegral<CK_ULONG>();
    record->slot.hardwareVersion = take_version(input);
    record->slot.firmwareVersion = take_version(input);
    CK_TOKEN_INFO &token = record->token;
    take_bytes(input, token.label, sizeof token.label);
    take_bytes(input, token.manufacturerID, sizeof token.manufacturerID);
    take_bytes(input, token.model, sizeof token.model);
    take_bytes(input, token.serialNumber, sizeof token.serialNumber);
    token.flags = input.ConsumeIntegral<CK_ULONG>();
    // The counts where the writer has words for 0 and ~0 get those values often.
    CK_ULONG *counts[] = {&token.ulMaxSessionCount,   &token.ulSessionCount,
                          &token.ulMaxRwSessionCount, &token.ulRwSessionCount,
                          &token.ulMinPinLen,         &token.ulMaxPinLen};
    for (CK_ULONG *count : counts) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            *count = 0;
            break;
        case 1:
            *count = CK_UNAVAILABLE_INFORMATION;
            break;
        default:
            *count = input.ConsumeIntegral<CK_ULONG>();
        }
    }
    token.hardwareVersion = take_version(input);
    token.firmwareVersion = take_version(input);
    if (input.ConsumeBool()) {
        size_t length = input.ConsumeIntegralInRange<size_t>(0, 2048);
        record->certificate = static_cast<unsigned char *>(malloc(length + 1));
        FUZZ_CHECK(record->certificate != nullptr);
        memset(record->certificate, 0, length + 1);
        record->certificate_length = input.ConsumeData(record->certificate, length);
    }
}

static void check_record(const TokenRecord *record)
{
    size_t measured = write_token_record_json(record, nullptr);
    char *text = static_cast<char *>(malloc(measured));
    FUZZ_CHECK(text != nullptr);
    size_t written = write_token_record_json(record, text);
    FUZZ_CHECK(written == measured);
    FUZZ_CHECK(measured > 0 && text[0] == '{');
    FUZZ_CHECK(json_is_valid(text, measured));
    free(text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    TokenRecord records[3];
    uint32_t count = input.ConsumeIntegralInRange<uint32_t>(0, 3);
    for (uint32_t i = 0; i < count; i++)
        take_record(input, &records[i]);

    for (uint32_t i = 0; i < count; i++)
        check_record(&records[i]);

    size_t measured = write_token_list_json(records, count, nullptr);
    char *document = build_token_list_json(records, count);
    FUZZ_CHECK(document != nullptr);
    FUZZ_CHECK(strlen(document) + 1 == measured);
    FUZZ_CHECK(document[0] == '[');
    FUZZ_CHECK(json_is_valid(document, measured - 1));
    free(document);

    for (uint32_t i = 0; i < count; i++)
        free(records[i].certificate);
    return 0;
}
