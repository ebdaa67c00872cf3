// The DER walker and the key-usage reading, over hand-made certificates: they
// can hold what no certificate tool will produce (indefinite or three-octet
// lengths, a missing version, an extension without its identifier).
#include "token/certificate_search.h"
#include "token/der.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

typedef std::vector<uint8_t> bytes;

// Joins the parts in the order given, so cat({a, b}) is a followed by b.
static bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One element with the shortest DER length form.
static bytes tlv(uint8_t tag, const bytes &contents)
{
    // The length form follows the contents size. Under 128 octets it is one length octet; from 128
    // to 255 it is 0x81 and one octet; otherwise it is 0x82 and two octets, high first, so 400
    // octets give 0x82 0x01 0x90.
    size_t n = contents.size();
    bytes out = {tag};
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    return cat({out, contents});
}

static const bytes KEY_USAGE_OID = {0x55, 0x1D, 0x0F};
static const bytes BASIC_CONSTRAINTS_OID = {0x55, 0x1D, 0x13};

static bytes extension(const bytes &oid, const bytes &value, bool critical = false)
{
    // When critical is false, the BOOLEAN is left out altogether rather than encoded as false.
    bytes flag = critical ? tlv(0x01, {0xFF}) : bytes{};
    // An Extension is a SEQUENCE of the identifier, the optional critical flag, and an OCTET
    // STRING wrapping the value.
    return tlv(0x30, cat({tlv(0x06, oid), flag, tlv(0x04, value)}));
}

static bytes key_usage(const bytes &bit_string_contents, bool critical = false)
{
    // The keyUsage value is a BIT STRING nested in the extension's OCTET STRING. The caller gives
    // its raw contents, unused-bits octet first, so malformed bit strings can be built.
    return extension(KEY_USAGE_OID, tlv(0x03, bit_string_contents), critical);
}

// Each field bends one part of what certificate() builds. The defaults give a version, no unique
// identifiers and an extensions field, and that field is emitted even when extensions is empty.
struct CertShape {
    bool version = true;
    bool unique_ids = false;
    bool has_extensions = true;
    std::vector<bytes> extensions;
    size_t subject_padding = 0; // makes the certificate long enough for 0x82 lengths
};

static bytes name(const char *cn, size_t padding = 0)
{
    bytes text(cn, cn + strlen(cn));
    // Padding appends 'x' octets to the name text, and every enclosing length grows with it.
    text.resize(text.size() + padding, 'x');
    // A Name of one SET holding one SEQUENCE of an attribute identifier and a UTF8String (tag
    // 0x0C).
    return tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, text)}))));
}

static bytes certificate(const CertShape &shape)
{
    // The same algorithm element is used three times: inside the TBS part, as the public key's
    // algorithm, and as the outer signature algorithm.
    bytes algorithm = tlv(
        0x30,
        cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x05, {})}));
    // The times are thirteen filler characters each, not real times. The readable cases pass only
    // if the key-usage reading steps over them unchecked.
    bytes validity = tlv(0x30, cat({tlv(0x17, bytes(13, '0')), tlv(0x17, bytes(13, '9'))}));
    bytes key_info = tlv(0x30, cat({algorithm, tlv(0x03, {0x00, 0x01, 0x02, 0x03})}));
    bytes tbs;
    // The version is an explicit [0] wrapping INTEGER 2. The "no version" case expects a
    // certificate without it to be refused.
    if (shape.version)
        tbs = tlv(0xA0, tlv(0x02, {0x02}));
    tbs = cat({tbs, tlv(0x02, {0x01, 0x23}), algorithm, name("Issuer"), validity,
               name("Subject", shape.subject_padding), key_info});
    // The unique identifiers, with tags 0x81 and 0x82, sit after the key info and before the
    // extensions, so the walk must skip them to reach the extensions.
    if (shape.unique_ids)
        tbs = cat({tbs, tlv(0x81, {0x00, 0xAA}), tlv(0x82, {0x00, 0xBB})});
    if (shape.has_extensions) {
        bytes list;
        for (const bytes &e : shape.extensions)
            list = cat({list, e});
        // The extensions sit in an explicit [3] holding one SEQUENCE of the Extension elements, in
        // the order given.
        tbs = cat({tbs, tlv(0xA3, tlv(0x30, list))});
    }
    // The outer SEQUENCE holds the TBS SEQUENCE, the algorithm, and a three-octet signature BIT
    // STRING.
    return tlv(0x30, cat({tlv(0x30, tbs), algorithm, tlv(0x03, {0x00, 0x55, 0x66})}));
}

// Reads from an exact-size heap copy, so that any read past the end is caught.
static bool read_key_usage(const bytes &der, uint16_t *mask)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[der.size()]);
    memcpy(copy.get(), der.data(), der.size());
    return get_certificate_key_usage(copy.get(), der.size(), mask);
}

TEST(KeyUsage, BitStringsGiveTheirMasks)
{
    struct Case {
        const char *what;
        bytes bits; // BIT STRING contents: unused-bits octet, then the bit octets
        bool readable;
        uint16_t mask;
    };
    // Masks follow the BIT STRING's bit order: the high bit of the first octet is bit 0. So 0xA0
    // sets bits 0 and 2 (0x0005), 0x06 sets bits 5 and 6 (0x0060), and 0x80 in a second octet is
    // bit 8 (0x0100). The cases expect a two-octet string to hold exactly nine bits, with 7
    // unused. They also expect refusal of three bit octets, of an unused count larger than the
    // bits given, and of no bit octet at all.
    const Case cases[] = {
        {"digitalSignature", {0x07, 0x80}, true, 0x0001},
        {"digitalSignature, keyEncipherment", {0x05, 0xA0}, true, 0x0005},
        {"nonRepudiation", {0x06, 0x40}, true, 0x0002},
        {"digitalSignature, nonRepudiation", {0x06, 0xC0}, true, 0x0003},
        {"keyCertSign, cRLSign", {0x01, 0x06}, true, 0x0060},
        {"all eight of the first octet", {0x00, 0xFF}, true, 0x00FF},
        {"digitalSignature, decipherOnly", {0x07, 0x80, 0x80}, true, 0x0101},
        {"3 octets, 10 bits", {0x06, 0x80, 0x80}, false, 0},
        {"3 octets, no unused bits", {0x00, 0x80, 0x00}, false, 0},
        {"unused count beyond the octet", {0x09, 0x80}, false, 0},
        {"unused count beyond two octets", {0x11, 0x80, 0x80}, false, 0},
        {"only the unused-bits octet", {0x00}, false, 0},
        {"four octets", {0x07, 0x80, 0x00, 0x00}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CertShape shape;
        shape.extensions = {key_usage(c.bits)};
        // The mask starts at a value no case expects, so a readable case passes only if the
        // reading wrote the mask.
        uint16_t mask = 0xBEEF;
        EXPECT_EQ(read_key_usage(certificate(shape), &mask), c.readable);
        if (c.readable) {
            EXPECT_EQ(mask, c.mask);
        }
    }
}

TEST(KeyUsage, CertificateStructures)
{
    const bytes digital_signature = {0x07, 0x80};
    // A critical basic-constraints extension with an empty SEQUENCE value is well formed but is
    // not keyUsage.
    const bytes basic_constraints = extension(BASIC_CONSTRAINTS_OID, tlv(0x30, {}), true);
    // An Extension that does not begin with its object identifier.
    const bytes no_identifier = tlv(0x30, cat({tlv(0x04, {0x01}), tlv(0x04, {0x02})}));

    struct Case {
        const char *what;
        CertShape shape;
        bool readable;
    };
    std::vector<Case> cases;
    {
        CertShape s;
        s.extensions = {key_usage(digital_signature, true)};
        cases.push_back({"critical BOOLEAN present", s, true});
    }
    {
        CertShape s;
        s.extensions = {basic_constraints, key_usage(digital_signature)};
        cases.push_back({"keyUsage after another extension", s, true});
    }
    {
        CertShape s;
        s.unique_ids = true;
        s.extensions = {key_usage(digital_signature)};
        cases.push_back({"issuer and subject unique ids", s, true});
    }
    {
        CertShape s;
        // The subject text of 7 + 400 octets needs the 0x82 length form, and so do the elements
        // around it.
        s.subject_padding = 400;
        s.extensions = {key_usage(digital_signature)};
        cases.push_back({"two-octet lengths", s, true});
    }
    {
        CertShape s;
        // The subject text of 7 + 150 octets takes the 0x81 form.
        s.subject_padding = 150;
        s.extensions = {key_usage(digital_signature)};
        cases.push_back({"one-octet long lengths", s, true});
    }
    {
        CertShape s;
        s.version = false;
        s.extensions = {key_usage(digital_signature)};
        cases.push_back({"no version", s, false});
    }
    {
        CertShape s;
        s.has_extensions = false;
        cases.push_back({"no extensions", s, false});
    }
    {
        CertShape s;
        s.extensions = {basic_constraints};
        cases.push_back({"no keyUsage extension", s, false});
    }
    {
        CertShape s;
        // An extension without an identifier is refused whether it comes before or after keyUsage.
        // The reading is therefore expected to check every extension rather than stop at keyUsage.
        s.extensions = {no_identifier, key_usage(digital_signature)};
        cases.push_back({"extension without identifier before keyUsage", s, false});
    }
    {
        CertShape s;
        s.extensions = {key_usage(digital_signature), no_identifier};
        cases.push_back({"extension without identifier after keyUsage", s, false});
    }
    {
        CertShape s;
        // A bare OCTET STRING in the extension list is refused as well, even after a good
        // keyUsage.
        s.extensions = {key_usage(digital_signature), tlv(0x04, {0x00})};
        cases.push_back({"extension list holds a non-SEQUENCE", s, false});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t mask = 0;
        EXPECT_EQ(read_key_usage(certificate(c.shape), &mask), c.readable);
        if (c.readable) {
            // Every readable shape carries digitalSignature alone, which gives 0x0001.
            EXPECT_EQ(mask, 0x0001);
        }
    }
}

TEST(KeyUsage, LengthFormsThatAreNotReadAreRefused)
{
    CertShape shape;
    shape.extensions = {key_usage({0x07, 0x80})};
    bytes good = certificate(shape);
    // The assertion fixes the outer header at three octets (tag, 0x81, one length octet), so the
    // contents start at offset 3.
    ASSERT_EQ(good[1], 0x81); // the outer SEQUENCE has a one-octet long length
    bytes contents(good.begin() + 3, good.end());

    // The same contents with the outer length in a three-octet form.
    bytes three = cat({{0x30, 0x83, 0x00, 0x00, static_cast<uint8_t>(contents.size())}, contents});
    // Indefinite length, ended by the two zero octets.
    bytes indefinite = cat({{0x30, 0x80}, contents, {0x00, 0x00}});
    // A length that runs past the end of the data.
    bytes overlong = good;
    // Adding one to the single length octet claims one octet more than the data holds.
    overlong[2] = static_cast<uint8_t>(overlong[2] + 1);

    uint16_t mask = 0;
    EXPECT_TRUE(read_key_usage(good, &mask));
    // Only definite lengths with at most two length octets are expected to read.
    EXPECT_FALSE(read_key_usage(three, &mask));
    EXPECT_FALSE(read_key_usage(indefinite, &mask));
    EXPECT_FALSE(read_key_usage(overlong, &mask));
}

// Every cut of a good certificate stays inside the data (the heap copy has
// the cut's exact size) and none of them reads as a key usage except the
// whole certificate.
TEST(KeyUsage, TruncatedCertificatesAreRefusedWithoutReadingPastTheEnd)
{
    CertShape shape;
    // Padding of 300 puts a 0x82 length in the subject, so some cuts fall between two-octet length
    // fields.
    shape.subject_padding = 300;
    shape.extensions = {key_usage({0x07, 0x80, 0x80})};
    bytes der = certificate(shape);
    // Every prefix is tried, from empty to one octet short of the whole.
    for (size_t n = 0; n < der.size(); n++) {
        uint16_t mask = 0;
        bytes cut(der.begin(), der.begin() + static_cast<long>(n));
        // The empty cut is passed as a null pointer with length zero, not as a zero-size copy.
        if (n == 0) {
            EXPECT_FALSE(get_certificate_key_usage(nullptr, 0, &mask));
            continue;
        }
        EXPECT_FALSE(read_key_usage(cut, &mask)) << n;
    }
    uint16_t mask = 0;
    EXPECT_TRUE(read_key_usage(der, &mask));
    // {0x07, 0x80, 0x80} carries digitalSignature (bit 0) and decipherOnly (bit 8).
    EXPECT_EQ(mask, 0x0101);
}

TEST(DerExtract, PathsOverSmallData)
{
    struct Case {
        const char *what;
        bytes data;
        bytes path;
        bool match;
        bytes contents;
        uint32_t end;
    };
    // A path lists tags matched against consecutive elements. 0xFF enters the contents of the
    // element just matched, and 0xFE makes the next tag optional, so an absent element is skipped.
    // On a match, contents and length give the last element's contents, and end is the offset just
    // past it. In "step over, then match" the 0x04 element spans offsets 3 to 5, so end is 6.
    // Empty last contents, a length past the data and an absent optional last tag are all refused.
    const Case cases[] = {
        {"first of two elements", {0x30, 0x01, 0xAA, 0x30, 0x01, 0xBB}, {0x30}, true, {0xAA}, 3},
        {"step over, then match",
         {0x02, 0x01, 0x05, 0x04, 0x01, 0x07},
         {0x02, 0x04},
         true,
         {0x07},
         6},
        {"descend into a SEQUENCE",
         {0x30, 0x03, 0x02, 0x01, 0x05},
         {0x30, 0xFF, 0x02},
         true,
         {0x05},
         5},
        // Bounds are those of the whole data: the walk leaves the SEQUENCE.
        {"walk goes on after the last child",
         {0x30, 0x03, 0x02, 0x01, 0x05, 0x04, 0x01, 0x07},
         {0x30, 0xFF, 0x02, 0x04},
         true,
         {0x07},
         8},
        {"optional element present",
         {0x01, 0x01, 0xFF, 0x04, 0x01, 0x07},
         {0xFE, 0x01, 0x04},
         true,
         {0x07},
         6},
        {"optional element absent", {0x04, 0x01, 0x07}, {0xFE, 0x01, 0x04}, true, {0x07}, 3},
        {"optional last tag absent", {0x04, 0x01, 0x07}, {0x04, 0xFE, 0x05}, false, {}, 0},
        {"wrong tag", {0x04, 0x01, 0x07}, {0x03}, false, {}, 0},
        {"empty contents of the last element", {0x04, 0x00}, {0x04}, false, {}, 0},
        {"contents beyond the data", {0x04, 0x03, 0x07}, {0x04}, false, {}, 0},
        {"tag without a length", {0x04}, {0x04}, false, {}, 0},
        {"path longer than the data", {0x02, 0x01, 0x05}, {0x02, 0x04}, false, {}, 0},
        {"0x81 length", {0x04, 0x81, 0x01, 0x07}, {0x04}, true, {0x07}, 4},
        {"0x82 length", {0x04, 0x82, 0x00, 0x01, 0x07}, {0x04}, true, {0x07}, 5},
        {"0x82 length octets cut", {0x04, 0x82, 0x00}, {0x04}, false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.data.size()]);
        memcpy(data.get(), c.data.data(), c.data.size());
        const uint8_t *contents = nullptr;
        size_t length = 0;
        uint32_t end = 0;
        bool match = der_extract(data.get(), c.data.size(), c.path.data(), c.path.size(), &contents,
                                 &length, &end);
        EXPECT_EQ(match, c.match);
        // Contents and end are compared only when both the call and the case report a match.
        if (match && c.match) {
            EXPECT_EQ(bytes(contents, contents + length), c.contents);
            EXPECT_EQ(end, c.end);
        }
    }
}
