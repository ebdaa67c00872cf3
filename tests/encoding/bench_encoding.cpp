// Prints how long the document writer and the Base64 codec take for inputs of
// the size the service sees. Not a test: run it from an optimised build
// (linux-release preset), e.g. build/linux-release/tests/encoding/bench_encoding.
#include "encoding/base64.h"
#include "encoding/token_json.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

// Returns the time since start in seconds as a double, read from the monotonic steady clock so
// that a change of the system clock during a run cannot skew it.
double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Blank-fills the whole field, then copies the text over its start, cut at width and with no NUL,
// which is the padded form the record fields hold; "Card Reader" in a 64-byte field leaves 53
// trailing blanks.
void set_field(CK_UTF8CHAR *field, size_t width, const char *text)
{
    memset(field, ' ', width);
    memcpy(field, text, strlen(text) < width ? strlen(text) : width);
}

// A full reader: four slots with a card and a 1.5 KB certificate each.
std::vector<TokenRecord> sample_records(std::vector<char> &key_text)
{
    // The 1500 bytes are a fixed pattern, not a real certificate. They are kept in key_text, which
    // the caller owns, because every record only points at them, so that buffer must outlive the
    // records.
    std::vector<unsigned char> der(1500);
    for (size_t i = 0; i < der.size(); i++)
        der[i] = static_cast<unsigned char>(i * 131 + 7);
    // The writer encodes the certificate's bytes as Base64 itself.
    key_text.assign(der.begin(), der.end());

    std::vector<TokenRecord> records(4);
    for (size_t i = 0; i < records.size(); i++) {
        TokenRecord &r = records[i];
        // Zeroing first leaves every field that is not set below at zero, so each built document
        // comes from the same bytes.
        memset(&r, 0, sizeof r);
        r.slot_id = i;
        set_field(r.slot.slotDescription, sizeof r.slot.slotDescription, "Card Reader");
        set_field(r.slot.manufacturerID, sizeof r.slot.manufacturerID, "Reader Maker");
        r.slot.flags = 0x7;
        set_field(r.token.label, sizeof r.token.label, "VAV-pas");
        set_field(r.token.manufacturerID, sizeof r.token.manufacturerID, "Card Maker");
        set_field(r.token.model, sizeof r.token.model, "Model 1");
        set_field(r.token.serialNumber, sizeof r.token.serialNumber, "0001");
        r.token.flags = 0x40D;
        r.token.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        r.token.ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        r.token.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        r.token.ulMinPinLen = 5;
        r.token.ulMaxPinLen = 8;
        // All four records share this one buffer, so each document carries the same 1500 bytes as
        // Base64 text.
        r.certificate = reinterpret_cast<unsigned char *>(key_text.data());
        r.certificate_length = key_text.size();
    }
    return records;
}

} // namespace

int main()
{
    std::vector<char> key_text;
    std::vector<TokenRecord> records = sample_records(key_text);
    const uint32_t count = static_cast<uint32_t>(records.size());

    // bytes sums the lengths of all documents. Divided by documents it gives the size of one, and
    // elapsed * 1e6 / documents gives the microseconds per document.
    const int documents = 20000;
    size_t bytes = 0;
    auto start = clock_type::now();
    for (int i = 0; i < documents; i++) {
        char *document = build_token_list_json(records.data(), count);
        // A failed build ends the run with status 1, so no time is printed for work that was not
        // done.
        if (!document)
            return 1;
        bytes += strlen(document);
        free(document);
    }
    double elapsed = seconds_since(start);
    printf("token document (%u cards, %zu bytes): %.2f us each, %.1f MB/s\n", count,
           bytes / documents, elapsed * 1e6 / documents, bytes / elapsed / 1e6);

    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    // The nullptr call only measures. 1 MiB of input gives 4 * 349526 = 1398104 text bytes, and
    // with one more byte for the terminating NUL the buffer is 1398105 bytes.
    std::vector<char> text(base64_encode(data.data(), data.size(), nullptr) + 1);
    const int rounds = 50;

    start = clock_type::now();
    for (int i = 0; i < rounds; i++)
        base64_encode(data.data(), data.size(), text.data());
    elapsed = seconds_since(start);
    printf("base64 encode: %.1f MB/s of input\n", rounds * data.size() / elapsed / 1e6);

    // Decoding overwrites its input, so each round first restores the text from the untouched
    // copy. That copy is made before start is taken, so it stays out of decode_time.
    std::vector<char> work(text.size());
    double decode_time = 0;
    for (int i = 0; i < rounds; i++) {
        memcpy(work.data(), text.data(), text.size());
        size_t decoded = 0;
        start = clock_type::now();
        // The length passed leaves out the NUL that text.size() counts, and a decoded count other
        // than the original 1 MiB is treated as a failed decode.
        if (!base64_decode_in_place(work.data(), text.size() - 1, &decoded) ||
            decoded != data.size())
            return 1;
        decode_time += seconds_since(start);
    }
    printf("base64 decode in place: %.1f MB/s of output\n",
           rounds * data.size() / decode_time / 1e6);
    return 0;
}
