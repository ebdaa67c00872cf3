// vreader-card: inserts, removes and breaks virtual cards from a shell, for the
// demo and the tests that drive the service from outside (also under Wine).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/cards.h"

namespace
{

// Printed to standard error, followed by exit status 2, whenever the arguments cannot be parsed.
const char usage[] =
    "usage:\n"
    "  vreader-card init ROOT [READERS]\n"
    "  vreader-card insert ROOT READER [--label TEXT] [--serial TEXT] [--pin PIN]\n"
    "               [--tries N] [--tries-left N] [--cert HEXID:USAGE[+USAGE...]]...\n"
    "               [--conf KEY=VALUE]...\n"
    "  vreader-card remove ROOT READER\n"
    "  vreader-card fail ROOT READER|- FUNCTION CKR_NAME|NUMBER\n"
    "  vreader-card mode ROOT READER|- KEY VALUE\n"
    "  vreader-card clear ROOT READER|-\n"
    "  vreader-card cert ROOT READER [HEXID]   (DER to standard output)\n"
    "USAGE: digitalSignature nonRepudiation keyEncipherment dataEncipherment keyAgreement\n"
    "       keyCertSign cRLSign encipherOnly decipherOnly, or none (no keyUsage extension).\n"
    "Without --cert a card gets one authentication certificate, id 01 (digitalSignature).\n";

// Maps each keyUsage word accepted by --cert to its bit; parse_cert ORs the bits of every word
// named, so repeating a word changes nothing.
const struct {
    const char *name;
    unsigned bit;
} usage_names[] = {
    {"digitalSignature", ku_digital_signature},
    {"nonRepudiation", ku_non_repudiation},
    {"keyEncipherment", ku_key_encipherment},
    {"dataEncipherment", ku_data_encipherment},
    {"keyAgreement", ku_key_agreement},
    {"keyCertSign", ku_key_cert_sign},
    {"cRLSign", ku_crl_sign},
    {"encipherOnly", ku_encipher_only},
    {"decipherOnly", ku_decipher_only},
};

// Splits "HEXID:USAGE[+USAGE...]" at the first colon into the id text and a '+' separated word
// list, e.g. "01:digitalSignature+keyEncipherment" gives id "01" and both bits set. Fails on a
// missing or leading colon and on any unknown word.
bool parse_cert(const std::string &arg, cert_spec &c)
{
    size_t colon = arg.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    c.id_hex = arg.substr(0, colon);
    std::string rest = arg.substr(colon + 1);
    c.key_usage = 0;
    // "none" only clears has_key_usage, with key_usage left at 0.
    if (rest == "none") {
        c.has_key_usage = false;
        return true;
    }
    size_t start = 0;
    while (start <= rest.size()) {
        size_t plus = rest.find('+', start);
        // With no further '+', npos as the length takes the rest of the string; otherwise plus -
        // start is the word's length.
        std::string word = rest.substr(start, plus == std::string::npos ? plus : plus - start);
        bool known = false;
        for (const auto &u : usage_names)
            if (word == u.name) {
                c.key_usage |= u.bit;
                known = true;
            }
        // An empty word, as in "01:" or "01:a++b", matches no name and so is rejected too.
        if (!known)
            return false;
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    return true;
}

// "-" becomes -1; anything else goes through atoi, so text that is not a number yields 0.
int reader_arg(const char *s)
{
    return std::strcmp(s, "-") == 0 ? -1 : std::atoi(s);
}

// Dispatches on the command word; usage errors return 2 and successful commands return 0, while
// errors thrown by the card helpers reach main.
int run(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << usage;
        return 2;
    }
    std::string cmd = argv[1], root = argv[2];
    if (cmd == "init") {
        // The reader count defaults to 2 when omitted.
        make_reader_root(root, argc > 3 ? std::atoi(argv[3]) : 2);
        return 0;
    }
    if (argc < 4) {
        std::cerr << usage;
        return 2;
    }
    int reader = reader_arg(argv[3]);
    if (cmd == "insert") {
        card_spec spec;
        std::vector<cert_spec> certs;
        // Options come in pairs, so i steps past each value; a trailing option without a value is
        // an error.
        for (int i = 4; i < argc; ++i) {
            std::string opt = argv[i];
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << opt << "\n" << usage;
                return 2;
            }
            std::string val = argv[++i];
            if (opt == "--label") {
                spec.label = val;
            } else if (opt == "--serial") {
                spec.serial = val;
            } else if (opt == "--pin") {
                spec.pin = val;
            } else if (opt == "--tries") {
                spec.pin_tries_max = std::atoi(val.c_str());
            } else if (opt == "--tries-left") {
                spec.pin_tries_left = std::atoi(val.c_str());
            } else if (opt == "--cert") {
                cert_spec c;
                if (!parse_cert(val, c)) {
                    std::cerr << "bad --cert " << val << "\n" << usage;
                    return 2;
                }
                certs.push_back(c);
            } else if (opt == "--conf") {
                // Only the first '=' splits, so a value may itself contain '='.
                size_t eq = val.find('=');
                if (eq == std::string::npos) {
                    std::cerr << "bad --conf " << val << "\n";
                    return 2;
                }
                spec.conf.emplace_back(val.substr(0, eq), val.substr(eq + 1));
            } else {
                std::cerr << "unknown option " << opt << "\n" << usage;
                return 2;
            }
        }
        // Any --cert replaces the spec's certificate list as a whole; with none, card_spec's own
        // list stays.
        if (!certs.empty())
            spec.certs = certs;
        insert_card(root, reader, spec);
        return 0;
    }
    if (cmd == "remove") {
        remove_card(root, reader);
        return 0;
    }
    if (cmd == "clear") {
        clear_failures(root, reader);
        return 0;
    }
    if (cmd == "cert") {
        // The certificate id defaults to "01"; the DER bytes go to stdout unchanged so they can be
        // piped to a file.
        byte_string der = card_certificate(root, reader, argc > 4 ? argv[4] : "01");
        std::fwrite(der.data(), 1, der.size(), stdout);
        return 0;
    }
    // Both commands take exactly two more arguments and pass them unchanged to set_mode.
    if ((cmd == "fail" || cmd == "mode") && argc == 6) {
        set_mode(root, reader, argv[4], argv[5]);
        return 0;
    }
    std::cerr << usage;
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Any std::exception becomes a one-line message on standard error and exit status 1, distinct
    // from the usage status 2.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "vreader-card: " << e.what() << "\n";
        return 1;
    }
}
