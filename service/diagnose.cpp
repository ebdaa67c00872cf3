// The checks of "/diagnose" and their report. Each check asks the layer that
// owns the thing checked; this file only words the answers. Its texts are
// console texts, not events, so they live in the table below rather than in the
// event catalog: they never reach the event log, and the catalog's identifiers
// are event identifiers.
#include "service/diagnose.h"
#include "platform/alloc.h"
#include "config/settings.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "link/server_probe.h"
#include "link/service_status.h"
#include "link/tls_trust.h"
#include "platform/config.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/language.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/service_control.h"
#include "platform/status_record.h"
#include "platform/text.h"
#include "service/service.h"
#include "token/card_survey.h"
#include "token/certificate_details.h"
#include "token/cryptoki_errors.h"
#include "vav_version.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace
{

// Every text of the report, English and Dutch. "What" texts name a check;
// "do" texts say what to do about a warning or a failure.
enum text_id {
    // The order of these identifiers must match the rows of texts below one for one, since tr
    // indexes that table by them. T_TITLE also serves as the advice argument of every OK check:
    // add ignores the advice of an OK check, so any identifier would do there.
    T_TITLE,
    T_RESULT,
    T_SEC_STATUS,
    T_SEC_SERVICE,
    T_SEC_CONFIGURATION,
    T_SEC_CA,
    T_SEC_LIBRARY,
    T_SEC_CARDS,
    T_SEC_SERVER,
    T_SEC_EVENTS,
    T_SERVICE_MANAGER,
    T_NOT_AVAILABLE,
    T_SERVICE_INSTALLED,
    T_YES,
    T_NO,
    T_SERVICE_STATE,
    T_START_TYPE,
    T_UNIT_ENABLED,
    T_RECOVERY,
    T_RECOVERY_SET,
    T_RECOVERY_NOT_SET,
    T_DO_MANAGER,
    T_DO_INSTALL,
    T_DO_START,
    T_DO_AUTOMATIC,
    T_DO_RECOVERY,
    T_STATUS_RECORD,
    T_STATUS_NONE,
    T_STATUS_WRITTEN,
    T_STATUS_STOPPED,
    T_STATUS_STALE,
    T_STATUS_NOT_RECORD,
    T_DO_STATUS_NONE,
    T_DO_STATUS_STALE,
    T_STATUS_STARTED,
    T_STATUS_CONTACT,
    T_STATUS_NO_CONTACT,
    T_STATUS_CARDS,
    T_STATUS_NO_LIST,
    T_STATUS_SERVER_TOKEN_INFO,
    T_STATUS_SERVER_EXCHANGE,
    T_STATUS_WORKS,
    T_STATUS_FAILS_SINCE,
    T_DO_STATUS_SERVER,
    T_STATUS_CARD_SERVICE,
    T_STATUS_AVAILABLE,
    T_STATUS_DOWN_SINCE,
    T_DO_STATUS_CARD_SERVICE,
    T_SECONDS_AGO,
    T_CONFIG_LINE_WITHOUT_EQUALS,
    T_CONFIG_LINE,
    T_DO_CONFIG_LINE,
    T_CONFIG_SOURCE,
    T_CONFIG_UNREADABLE,
    T_DO_CONFIG,
    T_DO_RIGHTS,
    T_ABSENT,
    T_ABSENT_DEFAULT,
    T_NOT_TEXT,
    T_TOO_LONG,
    T_UNREADABLE,
    T_DO_BASE_URL,
    T_DO_VALUE_TYPE,
    T_BASE_URL_VALID,
    T_BYTES_OF,
    T_SLASH_DROPPED,
    T_CA_FOLDER,
    T_CA_COUNT,
    T_CA_COUNT_ONE,
    T_DO_CA_FOLDER,
    T_CA_CERTIFICATE,
    T_CA_NOT_CERTIFICATE,
    T_VALID_FROM,
    T_VALID_UNTIL,
    T_DAYS_LEFT,
    T_EXPIRED,
    T_DO_CA_EXPIRING,
    T_DO_CA_EXPIRED,
    T_DO_CA_UNREADABLE,
    T_HASHED_LINKS,
    T_HASHED_MISSING,
    T_DO_REHASH,
    T_LIBRARY,
    T_LOADED_FROM,
    T_NOT_LOADED,
    T_DO_LIBRARY,
    T_LIBRARY_INFO,
    T_LIBRARY_INFO_VALUE,
    T_DO_LIBRARY_INIT,
    T_EXEC_STACK,
    T_STACK_NOT_ASKED,
    T_STACK_ASKED,
    T_DO_EXEC_STACK,
    T_SLOTS,
    T_SLOTS_VALUE,
    T_DO_READER,
    T_NOT_CHECKED_LIBRARY,
    T_DO_FIRST_LIBRARY,
    T_NO_CARD,
    T_DO_INSERT,
    T_SLOT_CARD,
    T_VAV_CARD,
    T_NOT_VAV_CARD,
    T_DO_NOT_VAV,
    T_SLOT_FAILED,
    T_DO_SLOT_FAILED,
    T_SLOT_PIN,
    T_PIN_OK,
    T_PIN_LOW,
    T_PIN_FINAL,
    T_PIN_LOCKED,
    T_DO_PIN_LOW,
    T_DO_PIN_LOCKED,
    T_SLOT_CERTIFICATE,
    T_CERTIFICATE_VALUE,
    T_CERTIFICATE_MISSING,
    T_DO_CARD_CERTIFICATE,
    T_DO_CARD_EXPIRING,
    T_DO_CARD_EXPIRED,
    T_SLOT_KEY,
    T_KEY_FOUND,
    T_KEY_PUBLIC,
    T_KEY_HIDDEN,
    T_KEY_UNKNOWN,
    T_PROXY,
    T_PROXY_NONE_SET,
    T_PROXY_OFF,
    T_PROXY_FROM_SETTING,
    T_PROXY_FROM_ENVIRONMENT,
    T_PROXY_FROM_MACHINE,
    T_PROXY_FROM_SCRIPT,
    T_PROXY_FROM_WPAD,
    T_PROXY_SCRIPT_DIRECT,
    T_PROXY_SCRIPT_FAILED,
    T_PROXY_SCRIPT_REFUSED,
    T_DO_PROXY,
    T_RESOLVE,
    T_DO_RESOLVE,
    T_CONNECT,
    T_DO_CONNECT,
    T_TLS,
    T_TLS_VERIFIED,
    T_DO_TLS,
    T_UNTRUSTED_CERTIFICATE,
    T_UNTRUSTED_VALUE,
    T_DO_INSPECTING_PROXY,
    T_IP_NAME,
    T_IP_NAME_VALUE,
    T_DO_IP_NAME,
    T_SERVER_CERTIFICATE,
    T_SERVER_CERTIFICATE_HIDDEN,
    T_DO_SERVER_EXPIRING,
    T_NOT_CHECKED_URL,
    T_DO_FIRST_URL,
    T_EVENT_OUTPUT,
    T_STANDARD_ERROR,
    T_EVENT_SOURCE,
    T_SOURCE_REGISTERED,
    T_SOURCE_MISSING,
    T_SOURCE_FILE_MISSING,
    T_DO_SOURCE,
    T_DO_SOURCE_FILE,
    T_DO_CANNOT_RUN,
    // TEXT_COUNT is the number of identifiers and sizes the table; an extra row in texts does not
    // compile, and a missing one would leave the last rows as null pointers.
    TEXT_COUNT
};

// One text in both languages; tr picks the member by the dutch flag.
struct text_pair {
    const char *en;
    const char *nl;
};

// Indexed by text_id, so row n holds the texts of the nth identifier. write_json always takes the
// English member of a section identifier, so JSON section names stay the same whichever language
// the console uses.
const text_pair texts[TEXT_COUNT] = {
    {"Veskan VAV diagnostics", "Veskan VAV diagnose"},
    {"Result", "Resultaat"},
    {"status", "status"},
    {"service", "service"},
    {"configuration", "configuration"},
    {"ca", "ca"},
    {"library", "library"},
    {"cards", "cards"},
    {"server", "server"},
    {"events", "events"},
    {"Service manager", "Servicebeheer"},
    {"not available", "niet beschikbaar"},
    {"Service installed", "Service geïnstalleerd"},
    {"yes", "ja"},
    {"no", "nee"},
    {"Service state", "Status van de service"},
    {"Start type", "Opstarttype"},
    {"Unit enabled", "Unit ingeschakeld"},
    {"Recovery actions", "Herstelacties"},
    {"restart on failure", "herstarten na een fout"},
    {"not set", "niet ingesteld"},
    {"Run the checks on the machine where the service manager runs, or start the service by hand.",
     "Voer de controle uit op een machine met servicebeheer, of start de service met de hand."},
    {"Install the service: run \"veskanvav /install\" as administrator.",
     "Installeer de service: voer \"veskanvav /install\" uit als beheerder."},
    {"Start the service (Windows: \"sc start VeskanVAV\"; Linux: \"systemctl start "
     "veskanvav\") and look at its events if it stops again.",
     "Start de service (Windows: \"sc start VeskanVAV\"; Linux: \"systemctl start veskanvav\") "
     "en bekijk de gebeurtenissen als hij weer stopt."},
    {"Let the service start with the system: run \"veskanvav /install\" again.",
     "Laat de service met het systeem starten: voer \"veskanvav /install\" opnieuw uit."},
    {"Run \"veskanvav /install\" again: it sets the restart after a failure.",
     "Voer \"veskanvav /install\" opnieuw uit: dat stelt het herstarten na een fout in."},
    {"Status record of the running service", "Statusrecord van de draaiende service"},
    {"none", "geen"},
    {"written", "geschreven"},
    {"the service stopped at", "de service is gestopt om"},
    {"not written since", "niet meer geschreven sinds"},
    {"not a status record", "geen statusrecord"},
    {"The service is not running: start it (Windows: \"sc start VeskanVAV\"; Linux: "
     "\"systemctl start veskanvav\"), wait a few seconds and run the checks again; if it "
     "stops, its events say why.",
     "De service draait niet: start hem (Windows: \"sc start VeskanVAV\"; Linux: "
     "\"systemctl start veskanvav\"), wacht enkele seconden en voer de controle opnieuw uit; "
     "als hij stopt, zeggen zijn gebeurtenissen waarom."},
    {"The service writes its record at least once a minute while it runs: it has ended without "
     "a clean stop or hangs. Look at its events, then restart it.",
     "De service schrijft zijn record minstens eens per minuut zolang hij draait: hij is "
     "geëindigd zonder nette stop of hangt. Bekijk zijn gebeurtenissen en start hem opnieuw."},
    {"Service started", "Service gestart"},
    {"Last successful request", "Laatste geslaagde verzoek"},
    {"none yet", "nog geen"},
    {"Cards in the last list posted", "Passen in de laatst verstuurde lijst"},
    {"no list posted yet", "nog geen lijst verstuurd"},
    {"Server, card lists (token_info)", "Server, passenlijsten (token_info)"},
    {"Server, commands (exchange)", "Server, opdrachten (exchange)"},
    {"working", "werkt"},
    {"failing since", "mislukt sinds"},
    {"The service cannot reach the server: the \"server\" section below tests the same way, "
     "and the service's events give the error.",
     "De service bereikt de server niet: de sectie \"server\" hieronder test op dezelfde "
     "manier, en de gebeurtenissen van de service geven de fout."},
    {"Card service", "Passendienst"},
    {"available", "beschikbaar"},
    {"unavailable since", "onbeschikbaar sinds"},
    {"Start the card service (Linux: \"systemctl start pcscd\"; Windows: the Smart Card "
     "service); the \"library\" section below shows what the card library says.",
     "Start de passendienst (Linux: \"systemctl start pcscd\"; Windows: de service "
     "Smartcard); de sectie \"library\" hieronder toont wat de passenbibliotheek zegt."},
    {"s ago", "s geleden"},
    {"Line without \"=\"", "Regel zonder \"=\""},
    {"line", "regel"},
    {"The line is ignored: write each value as Name=Value, and start a comment with #.",
     "De regel wordt genegeerd: schrijf elke waarde als Naam=Waarde, en begin commentaar met #."},
    {"Configuration read from", "Configuratie gelezen uit"},
    {"cannot be read", "kan niet worden gelezen"},
    {"Create the configuration: run \"veskanvav /install\", then set BaseURL.",
     "Maak de configuratie aan: voer \"veskanvav /install\" uit en stel daarna BaseURL in."},
    {"Run the checks with the rights to read it: as root (sudo veskanvav /diagnose) on Linux, "
     "from an administrator's console on Windows.",
     "Voer de controle uit met de rechten om het te lezen: als root (sudo veskanvav /diagnose) "
     "op Linux, vanuit een console als beheerder op Windows."},
    {"absent", "afwezig"},
    {"absent, default", "afwezig, standaard"},
    {"not of type", "niet van het type"},
    {"longer than the allowed bytes", "langer dan het toegestane aantal bytes"},
    {"unreadable", "onleesbaar"},
    {"Set BaseURL to the server's https address, without a trailing slash.",
     "Stel BaseURL in op het https-adres van de server, zonder schuine streep aan het eind."},
    {"Write the value again as text.", "Schrijf de waarde opnieuw als tekst."},
    {"BaseURL is a valid https URL", "BaseURL is een geldige https-URL"},
    {"bytes of at most", "bytes van ten hoogste"},
    {"; used without its trailing slash", "; gebruikt zonder de schuine streep aan het eind"},
    {"CA folder", "CA-map"},
    {"certificates", "certificaten"},
    {"certificate", "certificaat"},
    {"Put the CA certificate that the server's certificate chains to in the CA folder.",
     "Zet het CA-certificaat waarop het certificaat van de server steunt in de CA-map."},
    {"CA certificate", "CA-certificaat"},
    {"not a certificate", "geen certificaat"},
    {"valid from", "geldig vanaf"},
    {"valid until", "geldig tot"},
    {"days left", "dagen over"},
    {"EXPIRED", "VERLOPEN"},
    {"Replace this CA certificate before it expires.",
     "Vervang dit CA-certificaat voordat het verloopt."},
    {"Replace this expired CA certificate with the current one.",
     "Vervang dit verlopen CA-certificaat door het huidige."},
    {"Remove this file from the CA folder or replace it with a PEM or DER certificate.",
     "Verwijder dit bestand uit de CA-map of vervang het door een PEM- of DER-certificaat."},
    {"Hashed links", "Hash-koppelingen"},
    {"missing for", "ontbreken voor"},
    {"Make the links: run \"openssl rehash\" on the CA folder.",
     "Maak de koppelingen: voer \"openssl rehash\" uit op de CA-map."},
    {"Card library", "Kaartbibliotheek"},
    {"loaded from", "geladen uit"},
    {"cannot be loaded", "kan niet worden geladen"},
    {"Install the card middleware, or set CryptokiLibrary to the full path of its PKCS#11 "
     "library.",
     "Installeer de kaartmiddleware, of stel CryptokiLibrary in op het volledige pad van de "
     "PKCS#11-bibliotheek."},
    {"Library information", "Bibliotheekinformatie"},
    {"manufacturer", "fabrikant"},
    {"Reinstall or update the card middleware.", "Installeer of werk de kaartmiddleware bij."},
    {"Executable stack", "Uitvoerbare stack"},
    {"not asked for by the library", "niet gevraagd door de bibliotheek"},
    {"asked for by the library; the service's sandbox (MemoryDenyWriteExecute=yes) refuses it, "
     "so the service cannot load the library",
     "gevraagd door de bibliotheek; de sandbox van de service (MemoryDenyWriteExecute=yes) "
     "weigert dat, dus de service kan de bibliotheek niet laden"},
    {"Allow it with the package's drop-in: copy /usr/share/veskanvav/card-middleware.conf to "
     "/etc/systemd/system/veskanvav.service.d/, then run \"systemctl daemon-reload\" and "
     "\"systemctl restart veskanvav\".",
     "Sta het toe met de drop-in van het pakket: kopieer /usr/share/veskanvav/card-middleware.conf "
     "naar /etc/systemd/system/veskanvav.service.d/ en voer daarna \"systemctl daemon-reload\" "
     "en \"systemctl restart veskanvav\" uit."},
    {"Slots", "Sleuven"},
    {"with a card", "met een kaart"},
    {"Connect the card reader and check that its driver is installed.",
     "Sluit de kaartlezer aan en controleer of het stuurprogramma geïnstalleerd is."},
    {"not checked: no card library", "niet gecontroleerd: geen kaartbibliotheek"},
    {"Solve the card library's failure first.", "Los eerst de fout van de kaartbibliotheek op."},
    {"no card in any reader", "geen kaart in een lezer"},
    {"Insert the VAV card.", "Steek de VAV-pas in de lezer."},
    {"Card", "Kaart"},
    {"VAV card, number", "VAV-pas, nummer"},
    {"not a VAV card", "geen VAV-pas"},
    {"Insert a VAV card; the service ignores other cards.",
     "Steek een VAV-pas in de lezer; andere kaarten negeert de service."},
    {"cannot be read", "kan niet worden gelezen"},
    {"Take the card out and insert it again; try another reader if it persists.",
     "Haal de kaart eruit en steek hem opnieuw in; probeer een andere lezer als dit blijft."},
    {"PIN", "PIN"},
    {"not locked", "niet geblokkeerd"},
    {"wrong PIN entered before; fewer tries left", "eerder foute PIN; minder pogingen over"},
    {"one try left", "nog één poging"},
    {"LOCKED", "GEBLOKKEERD"},
    {"Enter the PIN with care: the next wrong ones lock the card.",
     "Voer de PIN zorgvuldig in: volgende foute pogingen blokkeren de kaart."},
    {"The PIN is locked: have the card unblocked or replaced by its issuer.",
     "De PIN is geblokkeerd: laat de kaart deblokkeren of vervangen door de uitgever."},
    {"Authentication certificate", "Authenticatiecertificaat"},
    {"issuer", "uitgever"},
    {"not found", "niet gevonden"},
    {"The card holds no readable authentication certificate: have it replaced by its issuer.",
     "De kaart bevat geen leesbaar authenticatiecertificaat: laat hem vervangen door de "
     "uitgever."},
    {"Order a new card before the certificate expires.",
     "Vraag een nieuwe kaart aan voordat het certificaat verloopt."},
    {"The card's certificate has expired: the card must be replaced.",
     "Het certificaat van de kaart is verlopen: de kaart moet worden vervangen."},
    {"Private key", "Privésleutel"},
    {"found", "gevonden"},
    {"a public key with the certificate's CKA_ID is visible; the private key is only visible "
     "after a login with the PIN",
     "een publieke sleutel met de CKA_ID van het certificaat is zichtbaar; de privésleutel is "
     "pas zichtbaar na inloggen met de PIN"},
    {"not visible without the PIN (private keys are shown only after a login); certificate "
     "CKA_ID",
     "niet zichtbaar zonder PIN (privésleutels zijn pas na inloggen te zien); CKA_ID van het "
     "certificaat"},
    {"not searched", "niet gezocht"},
    {"Proxy", "Proxy"},
    {"none (no ProxyURL and no proxy variable)", "geen (geen ProxyURL en geen proxyvariabele)"},
    {"none (ProxyURL is \"-\")", "geen (ProxyURL is \"-\")"},
    {"from ProxyURL", "uit ProxyURL"},
    {"from the environment", "uit de omgeving"},
    {"from the machine's WinHTTP proxy (netsh winhttp), ProxyURL being empty",
     "uit de WinHTTP-proxy van de machine (netsh winhttp), omdat ProxyURL leeg is"},
    {"from the proxy script that ProxyURL names:", "uit het proxyscript dat ProxyURL noemt:"},
    {"from the proxy script that WPAD auto-detection found, ProxyURL being empty",
     "uit het proxyscript dat WPAD-autodetectie vond, omdat ProxyURL leeg is"},
    {"none: the proxy script that ProxyURL names answers DIRECT:",
     "geen: het proxyscript dat ProxyURL noemt antwoordt DIRECT:"},
    {"none: the service connects directly, as it could not use the proxy script that ProxyURL "
     "names:",
     "geen: de service verbindt rechtstreeks, omdat zij het proxyscript dat ProxyURL noemt niet "
     "kon gebruiken:"},
    {"ProxyURL names a proxy script (pac:), which the service uses on Windows only; here the "
     "proxy variables decide, as with an empty ProxyURL:",
     "ProxyURL noemt een proxyscript (pac:), dat de service alleen onder Windows gebruikt; hier "
     "beslissen de proxyvariabelen, als bij een lege ProxyURL:"},
    {"Check ProxyURL (or the proxy variables): the proxy cannot be reached or refuses the "
     "tunnel.",
     "Controleer ProxyURL (of de proxyvariabelen): de proxy is niet bereikbaar of weigert de "
     "tunnel."},
    {"Name resolution", "Naamresolutie"},
    {"Check the host name in BaseURL and the DNS settings of this machine.",
     "Controleer de hostnaam in BaseURL en de DNS-instellingen van deze machine."},
    {"TCP connection", "TCP-verbinding"},
    {"Check that the server is up and that no firewall blocks the port.",
     "Controleer of de server draait en of geen firewall de poort blokkeert."},
    {"TLS handshake", "TLS-handshake"},
    {"verified against the CA folder", "geverifieerd met de CA-map"},
    {"The server's certificate is not trusted by the CA folder: put the right CA certificate "
     "in it, and check that BaseURL names the right server.",
     "Het certificaat van de server wordt niet vertrouwd met de CA-map: zet het juiste "
     "CA-certificaat erin en controleer of BaseURL de juiste server noemt."},
    {"Certificate received", "Ontvangen certificaat"},
    {"does not chain to the CA folder", "niet terug te voeren op de CA-map"},
    {"If a proxy on this network inspects TLS and re-signs connections, it needs a bypass for "
     "the server's host; otherwise put Veskan's CA certificate in the CA folder.",
     "Als een proxy op dit netwerk TLS inspecteert en verbindingen opnieuw ondertekent, heeft "
     "die een uitzondering nodig voor de host van de server; zet anders het CA-certificaat van "
     "Veskan in de CA-map."},
    {"Server name", "Servernaam"},
    {"an IP address: Windows (Schannel) matches a certificate to DNS names only, so the "
     "handshake fails",
     "een IP-adres: Windows (Schannel) koppelt een certificaat alleen aan DNS-namen, dus de "
     "handshake mislukt"},
    {"Put the server's DNS name, as its certificate names it, in BaseURL.",
     "Zet de DNS-naam van de server, zoals het certificaat die noemt, in BaseURL."},
    {"Server certificate", "Servercertificaat"},
    {"not shown: this TLS library gives no certificate details",
     "niet getoond: deze TLS-bibliotheek geeft geen certificaatgegevens"},
    {"The server's certificate is about to expire: tell the server's operator.",
     "Het certificaat van de server verloopt binnenkort: meld het aan de beheerder van de "
     "server."},
    {"not checked: no valid BaseURL", "niet gecontroleerd: geen geldige BaseURL"},
    {"Correct BaseURL first.", "Corrigeer eerst BaseURL."},
    {"Event output", "Uitvoer van gebeurtenissen"},
    {"standard error (the journal under systemd)", "standaardfout (het journaal onder systemd)"},
    {"Event source", "Gebeurtenisbron"},
    {"registered, message file", "geregistreerd, berichtbestand"},
    {"not registered", "niet geregistreerd"},
    {"registered, but the message file is missing",
     "geregistreerd, maar het berichtbestand ontbreekt"},
    {"Register the event source \"Halvirn Veskan VAV\" with messages.dll as its message file.",
     "Registreer de gebeurtenisbron \"Halvirn Veskan VAV\" met messages.dll als berichtbestand."},
    {"Put messages.dll back beside veskanvav.exe, or correct EventMessageFile.",
     "Zet messages.dll terug naast veskanvav.exe, of corrigeer EventMessageFile."},
    {"The report could not be made.", "Het rapport kon niet worden gemaakt."},
};

// Chosen once by run_diagnose before any check runs; until then it is false and tr answers in
// English.
bool dutch;

// The text of id in the report's language; id must be below TEXT_COUNT.
const char *tr(text_id id)
{
    return dutch ? texts[id].nl : texts[id].en;
}

// These values index status_words, so their order must match that array.
enum status { STATUS_OK, STATUS_WARN, STATUS_FAIL };

// The words printed for each status, in the lines and in JSON; "WARN" is the longest at four
// characters, which write_lines pads to.
const char *const status_words[] = {"OK", "WARN", "FAIL"};

// One line of the report: its section, its status, what was checked, the finding, and for WARN or
// FAIL the advice.
struct check {
    text_id section;
    status state;
    // Cut by add at a UTF-8 character boundary when the given text is longer.
    char what[160];
    // The formatted finding, cut the same way as what.
    char value[1536];
    // Points into the text table or at a string literal, so the check does not own it and nothing
    // frees it.
    const char *advice; // null for OK
    // A configuration value as stored and its type, apart for /json; the
    // type is empty for every other check.
    char data[SETTING_TEXT_SIZE];
    // Filled only by set_typed_value; write_json uses data instead of value exactly when this is
    // not empty.
    char type[16];
};

// A growable array of checks in the order they were added; write_lines groups them by that order.
struct report {
    check *items;
    size_t count;
    size_t cap;
    // Set when the array could not grow; add never clears it, and run_diagnose then writes no
    // report and exits with 2.
    bool out_of_memory;
};

// Adds one check; value is printf-style. what may carry a suffix (a slot, a file).
__attribute__((format(printf, 6, 7))) void add(report *r, text_id section, status state,
                                               const char *what, text_id advice, const char *format,
                                               ...)
{
    // Grows only when full: from 0 to 32 entries, then doubling, 32 to 64 to 128. If the
    // allocation fails, r->items still holds the old array and this check is dropped.
    if (r->count == r->cap) {
        size_t cap = r->cap > 0 ? 2 * r->cap : 32;
        check *grown = static_cast<check *>(vav_realloc(r->items, cap * sizeof *grown));
        if (grown == nullptr) {
            r->out_of_memory = true;
            return;
        }
        r->items = grown;
        r->cap = cap;
    }
    // The slot is claimed first; every field below is then written, so no field keeps data from an
    // earlier use of the memory.
    check *c = &r->items[r->count++];
    c->section = section;
    c->state = state;
    // A field that does not fit is cut at a character boundary.
    int length = snprintf(c->what, sizeof c->what, "%s", what);
    if (length >= static_cast<int>(sizeof c->what))
        c->what[utf8_cut_length(c->what, sizeof c->what - 1)] = '\0';
    va_list args;
    va_start(args, format);
    // Same cut as for what, here for the formatted value at 1535 bytes.
    length = vsnprintf(c->value, sizeof c->value, format, args);
    va_end(args);
    if (length >= static_cast<int>(sizeof c->value))
        c->value[utf8_cut_length(c->value, sizeof c->value - 1)] = '\0';
    // OK checks keep a null advice, so neither output prints any.
    c->advice = state == STATUS_OK ? nullptr : tr(advice);
    // Cleared here so a check is typed only when set_typed_value is called right after its add.
    c->data[0] = '\0';
    c->type[0] = '\0';
}

// The value and type of the check just added, for /json.
void set_typed_value(report *r, const char *data, const char *type)
{
    // When add failed, the last item is not the check just added, so the typed value would land on
    // another check; with no items there is none to set.
    if (r->count == 0 || r->out_of_memory)
        return;
    check *c = &r->items[r->count - 1];
    // Both copies are cut without regard to character boundaries if they are too long.
    snprintf(c->data, sizeof c->data, "%s", data);
    snprintf(c->type, sizeof c->type, "%s", type);
}

// The status of a certificate by its validity: WARN under 30 days, FAIL when
// expired (or not yet valid).
status validity_status(const certificate_details &details, int64_t now)
{
    // Times are epoch seconds. A certificate not yet valid counts as failing just like an expired
    // one.
    if (now > details.not_after_epoch || now < details.not_before_epoch)
        return STATUS_FAIL;
    // With days_until giving 29 the status is WARN; with 30 it is OK.
    return days_until(details.not_after_epoch, now) < 30 ? STATUS_WARN : STATUS_OK;
}

// Only the end date decides the wording: past it the text ends with the expired word, otherwise
// with the number of days left, as days_until counts them.
void format_validity(const certificate_details &details, int64_t now, char *buf, size_t cap)
{
    if (now > details.not_after_epoch)
        snprintf(buf, cap, "%s %s UTC, %s", tr(T_VALID_UNTIL), details.not_after, tr(T_EXPIRED));
    else
        snprintf(buf, cap, "%s %s UTC, %lld %s", tr(T_VALID_UNTIL), details.not_after,
                 static_cast<long long>(days_until(details.not_after_epoch, now)), tr(T_DAYS_LEFT));
}

// The system's text for an OS error code, UTF-8.
void error_text(uint32_t code, char *buf, size_t cap)
{
    // All OS error codes of the report go through here, so their texts come out as UTF-8 whatever
    // the system's encoding.
    os_error_utf8(code, buf, cap);
}

// Copies a blank-padded Cryptoki text field without its padding.
void field_text(const unsigned char *field, size_t size, char *out)
{
    // Trailing blanks and NULs are dropped from the end; an all-blank field gives an empty string.
    // out must hold size + 1 bytes, which is why the callers pass 33-byte buffers for 32-byte
    // fields.
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0'))
        size--;
    memcpy(out, field, size);
    out[size] = '\0';
}

// "2026-12-13 12:03:05 UTC (42 s ago)" of a time of the status record.
void status_time(int64_t seconds, int64_t now, char *buf, size_t cap)
{
    // status_time_text fills at least 20 characters here: the character between date and time
    // becomes a space and the text ends after the seconds.
    char text[32];
    status_time_text(seconds, text, sizeof text);
    text[10] = ' ';
    text[19] = '\0';
    // The age is now minus the time in whole seconds; a time after now would show as a negative
    // age.
    snprintf(buf, cap, "%s UTC (%lld %s)", text, static_cast<long long>(now - seconds),
             tr(T_SECONDS_AGO));
}

// What the running service says of itself, read as it wrote it.
void check_status_record(report *r, int64_t now)
{
    // The record's location is only shown, so the reader knows which file or place was looked at.
    char location[4300];
    status_record_location(location, sizeof location);
    status_facts facts;
    // Every failure to read gives WARN rather than FAIL: a missing record says the service is not
    // running, which the service section below judges on its own. Access denied points to running
    // with more rights; any other error shows its code and system text.
    uint32_t error = status_read(&facts);
    if (error == OS_ERROR_NOT_FOUND) {
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_NONE, "%s: %s", location,
            tr(T_STATUS_NONE));
        return;
    }
    if (error == OS_ERROR_INVALID_DATA) {
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_NONE, "%s: %s", location,
            tr(T_STATUS_NOT_RECORD));
        return;
    }
    if (error != 0) {
        char text[512];
        error_text(error, text, sizeof text);
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD),
            error == OS_ERROR_ACCESS_DENIED ? T_DO_RIGHTS : T_DO_STATUS_NONE, "%s: %s: %08X (%s)",
            location, tr(T_UNREADABLE), static_cast<unsigned>(error), text);
        return;
    }
    char when[96];
    status_time(facts.written, now, when, sizeof when);
    // A record that says the service stopped is reported as such even when it is old; only a
    // record without that mark is judged by its age, stale when it is more than
    // STATUS_STALE_SECONDS older than now.
    if (facts.stopped)
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_NONE, "%s: %s %s",
            location, tr(T_STATUS_STOPPED), when);
    else if (now - facts.written > STATUS_STALE_SECONDS)
        add(r, T_SEC_STATUS, STATUS_WARN, tr(T_STATUS_RECORD), T_DO_STATUS_STALE, "%s: %s %s",
            location, tr(T_STATUS_STALE), when);
    else
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_RECORD), T_TITLE, "%s, %s %s", location,
            tr(T_STATUS_WRITTEN), when);
    // The remaining facts are shown as OK whatever the record's age, as a picture of the service's
    // last run.
    status_time(facts.started, now, when, sizeof when);
    add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_STARTED), T_TITLE, "%s", when);
    // A last contact of 0 means the service has not yet had a successful request; otherwise the
    // request kind shows whether it was a card list or a command exchange.
    if (facts.last_contact != 0) {
        status_time(facts.last_contact, now, when, sizeof when);
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CONTACT), T_TITLE, "%s, %s", when,
            facts.last_request == LINK_TOKEN_INFO ? "token_info" : "exchange");
    } else {
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CONTACT), T_TITLE, "%s",
            tr(T_STATUS_NO_CONTACT));
    }
    // A negative card count means no list has been posted yet, which is told apart from a list
    // with zero cards.
    if (facts.cards >= 0)
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CARDS), T_TITLE, "%d",
            static_cast<int>(facts.cards));
    else
        add(r, T_SEC_STATUS, STATUS_OK, tr(T_STATUS_CARDS), T_TITLE, "%s", tr(T_STATUS_NO_LIST));
    // One row per outage the record tracks, two for the server's request kinds and one for the
    // card service, each with its texts; a since of 0 means working, any other value is the time
    // the outage began and gives WARN.
    const struct {
        text_id what;
        int64_t since;
        text_id works, fails, advice;
    } outages[] = {
        {T_STATUS_SERVER_TOKEN_INFO, facts.server_out_since[LINK_TOKEN_INFO], T_STATUS_WORKS,
         T_STATUS_FAILS_SINCE, T_DO_STATUS_SERVER},
        {T_STATUS_SERVER_EXCHANGE, facts.server_out_since[LINK_EXCHANGE], T_STATUS_WORKS,
         T_STATUS_FAILS_SINCE, T_DO_STATUS_SERVER},
        {T_STATUS_CARD_SERVICE, facts.card_service_out_since, T_STATUS_AVAILABLE,
         T_STATUS_DOWN_SINCE, T_DO_STATUS_CARD_SERVICE},
    };
    for (const auto &outage : outages) {
        if (outage.since == 0) {
            add(r, T_SEC_STATUS, STATUS_OK, tr(outage.what), T_TITLE, "%s", tr(outage.works));
        } else {
            status_time(outage.since, now, when, sizeof when);
            add(r, T_SEC_STATUS, STATUS_WARN, tr(outage.what), outage.advice, "%s %s",
                tr(outage.fails), when);
        }
    }
}

// Only a failed query with no service manager ends the section early; a failed query with the
// manager present goes on to the record's fields.
void check_service(report *r)
{
    service_query_record record;
    if (!service_query(SERVICE_NAME, &record) && !record.manager_available) {
        add(r, T_SEC_SERVICE, STATUS_WARN, tr(T_SERVICE_MANAGER), T_DO_MANAGER, "%s",
            tr(T_NOT_AVAILABLE));
        return;
    }
    // An uninstalled service has no state, start type or recovery to report, so nothing more is
    // added.
    if (!record.installed) {
        add(r, T_SEC_SERVICE, STATUS_FAIL, tr(T_SERVICE_INSTALLED), T_DO_INSTALL, "%s", tr(T_NO));
        return;
    }
    add(r, T_SEC_SERVICE, STATUS_OK, tr(T_SERVICE_INSTALLED), T_TITLE, "%s", tr(T_YES));
    // A stopped service is a FAIL; an empty state text is shown as "-".
    add(r, T_SEC_SERVICE, record.running ? STATUS_OK : STATUS_FAIL, tr(T_SERVICE_STATE), T_DO_START,
        "%s", record.state[0] != '\0' ? record.state : "-");
    // Windows speaks of a start type, systemd of an enabled unit; recovery
    // actions are the service manager's on Windows, the unit's Restart= on Linux.
    add(r, T_SEC_SERVICE, record.start_automatic ? STATUS_OK : STATUS_WARN,
        tr(record.has_recovery ? T_START_TYPE : T_UNIT_ENABLED), T_DO_AUTOMATIC, "%s",
        record.start_type[0] != '\0' ? record.start_type : "-");
    // recovery_known means the recovery setting was read; otherwise, where the manager has
    // recovery actions, reading them failed and its error is shown as WARN; where it has none, no
    // line is added.
    if (record.recovery_known) {
        add(r, T_SEC_SERVICE, record.recovery_set ? STATUS_OK : STATUS_WARN, tr(T_RECOVERY),
            T_DO_RECOVERY, "%s", tr(record.recovery_set ? T_RECOVERY_SET : T_RECOVERY_NOT_SET));
    } else if (record.has_recovery) {
        char text[512];
        error_text(record.recovery_error, text, sizeof text);
        add(r, T_SEC_SERVICE, STATUS_WARN, tr(T_RECOVERY), T_DO_RECOVERY, "%s: %08X (%s)",
            tr(T_UNREADABLE), static_cast<unsigned>(record.recovery_error), text);
    }
}

// Describes one inspected value; returns its status.
status describe_value(const setting_inspection &value, char *buf, size_t cap)
{
    // Maps an inspected value's finding to a text and a status: stored text is OK, text of another
    // type and unreadable values are FAIL, and an absent value is FAIL only when its verdict is
    // refused.
    const setting_verdict &verdict = value.verdict;
    // Text that the value's check refuses is shown as stored; the check's
    // finding has a line of its own.
    if (verdict.finding == SETTING_TEXT || verdict.finding == SETTING_INVALID) {
        // ProxyURL goes through proxy_for_display first; every other setting is shown as stored.
        char shown[SETTING_TEXT_SIZE];
        if (verdict.id == SETTING_PROXY_URL)
            proxy_for_display(value.value, shown, sizeof shown);
        else
            snprintf(shown, sizeof shown, "%s", value.value);
        // Even a value its check finds invalid is OK here, since that finding gets a line of its
        // own.
        snprintf(buf, cap, "\"%s\" (%s)", shown, CONFIG_TEXT_TYPE);
        return STATUS_OK;
    }
    if (verdict.finding == SETTING_NOT_TEXT) {
        snprintf(buf, cap, "%s %s", tr(T_NOT_TEXT), CONFIG_TEXT_TYPE);
        return STATUS_FAIL;
    }
    if (verdict.finding == SETTING_ABSENT) {
        // With a default the effective value is shown after the words, in quotes; without one only
        // the word for absent.
        if (verdict.defaulted)
            snprintf(buf, cap, "%s \"%s\"", tr(T_ABSENT_DEFAULT), value.effective);
        else
            snprintf(buf, cap, "%s", tr(T_ABSENT));
        return verdict.refused ? STATUS_FAIL : STATUS_OK;
    }
    // OS_ERROR_MORE_DATA means the stored text did not fit; the limit shown is SETTING_TEXT_SIZE -
    // 1 bytes, the room left for the terminating NUL.
    if (verdict.error == OS_ERROR_MORE_DATA) {
        snprintf(buf, cap, "%s (%lu)", tr(T_TOO_LONG),
                 static_cast<unsigned long>(SETTING_TEXT_SIZE - 1));
        return STATUS_FAIL;
    }
    // Any other error is shown by its code and the system's text for it.
    char text[512];
    error_text(verdict.error, text, sizeof text);
    snprintf(buf, cap, "%s: %08X (%s)", tr(T_UNREADABLE), static_cast<unsigned>(verdict.error),
             text);
    return STATUS_FAIL;
}

// The URL values as people may see them: a password in them as "***".
const setting_inspection &shown_value(const setting_inspection &value, int id)
{
    // A single static copy: each call for a URL setting overwrites it, so a caller must be done
    // with one result before the next call, as the loop in check_configuration is.
    static setting_inspection shown;
    // Settings other than the two URLs are returned unchanged, without a copy.
    if (id != SETTING_PROXY_URL && id != SETTING_BASE_URL)
        return value;
    shown = value;
    // Both the stored and the effective text are masked, since either may be shown.
    url_hide_password(value.value, shown.value, sizeof shown.value);
    url_hide_password(value.effective, shown.effective, sizeof shown.effective);
    return shown;
}

// Fills values (one per setting); false when the BaseURL is not usable.
bool check_configuration(report *r, setting_inspection *values)
{
    // Reports where the configuration lives and each setting in it, and fills values for the later
    // checks, which use the effective texts.
    char location[1100];
    config_location(location, sizeof location);
    config_store *store = nullptr;
    uint32_t error = config_open(&store);
    // A store that cannot be opened gives one FAIL; the loop below still inspects every setting
    // with a null store, so values gets an entry for each id.
    if (error != 0) {
        char text[512];
        error_text(error, text, sizeof text);
        // No right to read it says nothing about whether it exists.
        text_id advice = error == OS_ERROR_ACCESS_DENIED ? T_DO_RIGHTS : T_DO_CONFIG;
        add(r, T_SEC_CONFIGURATION, STATUS_FAIL, tr(T_CONFIG_SOURCE), advice, "%s: %s (%s)",
            location, tr(T_CONFIG_UNREADABLE), text);
        // Reset because config_open may have written to store before it failed, and the loop and
        // the close test for null.
        store = nullptr;
    } else {
        add(r, T_SEC_CONFIGURATION, STATUS_OK, tr(T_CONFIG_SOURCE), T_TITLE, "%s", location);
        // The reader's own finding, as the service reports it at its start.
        uint32_t line = 0;
        // A nonzero result means the reader itself failed, and a line of 0 means every line had a
        // "="; only a real line number gives the WARN.
        if (config_first_line_without_value(store, &line) == 0 && line != 0)
            add(r, T_SEC_CONFIGURATION, STATUS_WARN, tr(T_CONFIG_LINE_WITHOUT_EQUALS),
                T_DO_CONFIG_LINE, "%s, %s %u", location, tr(T_CONFIG_LINE),
                static_cast<unsigned>(line));
    }
    // values must hold SETTING_COUNT entries; run_diagnose allocates exactly that many.
    for (int id = 0; id < SETTING_COUNT; id++) {
        settings_inspect(store, static_cast<setting_id>(id), &values[id]);
        // A missing store has been reported once, above.
        if (store == nullptr)
            continue;
        char described[SETTING_TEXT_SIZE + 80];
        const setting_inspection &shown = shown_value(values[id], id);
        status state = describe_value(shown, described, sizeof described);
        setting_finding finding = values[id].verdict.finding;
        // Only an absent or unreadable BaseURL gets the advice to set BaseURL; every other failing
        // value gets the advice about its type.
        text_id advice =
            id == SETTING_BASE_URL && (finding == SETTING_ABSENT || finding == SETTING_UNREADABLE)
                ? T_DO_BASE_URL
                : T_DO_VALUE_TYPE;
        // The setting's own name is the check's what, so each configuration line names its
        // setting.
        add(r, T_SEC_CONFIGURATION, state, values[id].name, advice, "%s", described);
        // Only stored text is typed, so the JSON carries it with its type; for a URL setting it is
        // the masked copy.
        if (finding == SETTING_TEXT || finding == SETTING_INVALID)
            set_typed_value(r, shown.value, CONFIG_TEXT_TYPE);
    }
    // Closed after the loop, once every inspection has been filled.
    if (store != nullptr)
        config_close(store);

    // The service's own judgement of the value it would read: its check drops
    // nothing but trailing slashes.
    const setting_inspection &base = values[SETTING_BASE_URL];
    // A value is usable exactly when its verdict is not refused; the result decides below whether
    // the server is probed.
    bool usable = !base.verdict.refused;
    // The effective text is shorter than the stored one only when trailing slashes were dropped: a
    // stored value of 22 bytes ending in two slashes is used as 20 bytes, and the line then says
    // so.
    size_t length = strlen(base.effective);
    if (usable)
        add(r, T_SEC_CONFIGURATION, STATUS_OK, tr(T_BASE_URL_VALID), T_TITLE, "%s, %lu %s %lu%s",
            tr(T_YES), static_cast<unsigned long>(length), tr(T_BYTES_OF),
            static_cast<unsigned long>(BASE_URL_MAX_LENGTH),
            length < strlen(base.value) ? tr(T_SLASH_DROPPED) : "");
    else
        add(r, T_SEC_CONFIGURATION, STATUS_FAIL, tr(T_BASE_URL_VALID), T_DO_BASE_URL, "%s: %s",
            tr(T_NO),
            base.verdict.finding == SETTING_INVALID  ? base.verdict.cause
            : base.verdict.finding == SETTING_ABSENT ? tr(T_ABSENT)
                                                     : tr(T_UNREADABLE));
    // check_server gets this as url_ok and probes only when it is true.
    return usable;
}

// OpenSSL's hashed names: eight hex digits, a dot, an optional "r", digits.
bool is_hashed_name(const char *name)
{
    // A name shorter than eight characters ends at its NUL, which is not a hex digit, so the loop
    // stops there without reading further. Only lowercase hex is accepted.
    for (int i = 0; i < 8; i++) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    const char *p = name + 8;
    // After the dot, an optional "r" and at least one digit: "5ed36f99.0" and "5ed36f99.r1" pass,
    // "5ed36f99." and "5ed36f99.0a" do not.
    if (*p++ != '.')
        return false;
    if (*p == 'r')
        p++;
    if (*p == '\0')
        return false;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

// A forward slash on every platform; a result longer than cap is cut.
void join_path(const char *folder, const char *name, char *out, size_t cap)
{
    snprintf(out, cap, "%s/%s", folder, name);
}

// Counts the certificates in ca_path, shows each one's subject and validity, and where hashed
// names are needed checks that each certificate file has one.
void check_ca_folder(report *r, const char *ca_path, int64_t now)
{
    // The folder lies beside the executable. Without the executable's own path
    // ca_path would be "ca" in the working directory, which the service refuses
    // to use (it does not start): fail here as well, with the reason.
    char executable[4096];
    // exe_path returns 0 when it fails; the folder cannot be trusted to be where the service
    // looks, so the check ends here.
    if (exe_path(executable, sizeof executable) == 0) {
        uint32_t code = os_last_error();
        char text[512];
        error_text(code, text, sizeof text);
        add(r, T_SEC_CA, STATUS_FAIL, tr(T_CA_FOLDER), T_DO_CA_FOLDER, "%s: %08X (%s)",
            dutch ? "het pad van het programma zelf is niet te bepalen, dus ook niet de map "
                    "ernaast"
                  : "the executable's own path cannot be found, so neither can the folder "
                    "beside it",
            static_cast<unsigned>(code), text);
        // The general advice of the check just added is replaced by one about the path; skipped
        // when add dropped the check, as items[count - 1] would then be another check.
        if (!r->out_of_memory)
            r->items[r->count - 1].advice =
                dutch ? "Zonder dat pad start de service ook niet: installeer veskanvav in een "
                        "map met een korter pad (Linux: controleer of /proc gekoppeld is)."
                      : "The service does not start without that path either: install "
                        "veskanvav in a folder with a shorter path (Linux: check that /proc is "
                        "mounted).";
        return;
    }
    char **names = nullptr;
    size_t count = 0;
    // The names come back in an array the caller frees; a folder that cannot be listed is a FAIL
    // and nothing else is checked.
    unsigned error = list_folder(ca_path, &names, &count);
    if (error != 0) {
        char text[512];
        error_text(error, text, sizeof text);
        add(r, T_SEC_CA, STATUS_FAIL, tr(T_CA_FOLDER), T_DO_CA_FOLDER, "%s: %s (%s)", ca_path,
            tr(T_UNREADABLE), text);
        return;
    }
    // When true, every certificate file needs a hashed link beside it, checked at the end of the
    // loop below.
    bool hashed = ca_folder_needs_hashed_names();
    // A certificate file is one that is not a hashed link to another file.
    bool *is_certificate = static_cast<bool *>(vav_calloc(count + 1, sizeof(bool)));
    if (is_certificate == nullptr) {
        free(names);
        r->out_of_memory = true;
        return;
    }
    char path[4200];
    char other[4200];
    // Every entry starts as a certificate; a hashed name that is the same file as a plain-named
    // entry is only its link. A hashed name with no plain twin, say a certificate copied in under
    // its hash, stays a certificate.
    for (size_t i = 0; i < count; i++) {
        is_certificate[i] = true;
        if (!is_hashed_name(names[i]))
            continue;
        join_path(ca_path, names[i], path, sizeof path);
        for (size_t j = 0; j < count; j++) {
            join_path(ca_path, names[j], other, sizeof other);
            if (!is_hashed_name(names[j]) && same_file(path, other))
                is_certificate[i] = false;
        }
    }
    // The number shown is of certificate files; a file with several certificates still counts
    // once.
    size_t certificates = 0;
    for (size_t i = 0; i < count; i++)
        certificates += is_certificate[i] ? 1 : 0;
    // The folder the administrator manages: on Linux "ca" beside the
    // executable is a link to it.
    char shown[4200];
    // path_resolved gives the folder the path leads to, which is what the line shows.
    path_resolved(ca_path, shown, sizeof shown);
    // A folder without a certificate is a FAIL: no server certificate could be verified against
    // it.
    add(r, T_SEC_CA, certificates > 0 ? STATUS_OK : STATUS_FAIL, tr(T_CA_FOLDER), T_DO_CA_FOLDER,
        "%s, %lu %s", shown, static_cast<unsigned long>(certificates),
        tr(certificates == 1 ? T_CA_COUNT_ONE : T_CA_COUNT));

    // Counts plain-named certificates without a hashed link; the first one's name goes into the
    // report as an example.
    size_t unlinked = 0;
    char first_unlinked[256] = "";
    for (size_t i = 0; i < count; i++) {
        if (!is_certificate[i])
            continue;
        join_path(ca_path, names[i], path, sizeof path);
        // Built like add builds what, so the file's name can be cut at a character boundary before
        // add copies it.
        char what[sizeof(check::what)];
        int length = snprintf(what, sizeof what, "%s %s", tr(T_CA_CERTIFICATE), names[i]);
        if (length >= static_cast<int>(sizeof what))
            what[utf8_cut_length(what, sizeof what - 1)] = '\0';
        // At most eight certificates of a file, such as a bundle, are read; each gets a line of
        // its own under the file's name.
        certificate_details details[8];
        size_t found = certificate_details_from_file(path, details, 8);
        // A file without a readable certificate is a FAIL, and its hashed link is then not looked
        // for.
        if (found == 0) {
            add(r, T_SEC_CA, STATUS_FAIL, what, T_DO_CA_UNREADABLE, "%s", tr(T_CA_NOT_CERTIFICATE));
            continue;
        }
        for (size_t k = 0; k < found; k++) {
            char validity[128];
            format_validity(details[k], now, validity, sizeof validity);
            status state = validity_status(details[k], now);
            // The expired advice goes with FAIL; with WARN the advice is to replace the
            // certificate before it expires.
            add(r, T_SEC_CA, state, what, state == STATUS_FAIL ? T_DO_CA_EXPIRED : T_DO_CA_EXPIRING,
                "%s; %s", details[k].subject, validity);
        }
        // Only plain-named certificates need a link; a certificate stored under a hashed name is
        // its own.
        if (hashed && !is_hashed_name(names[i])) {
            bool linked = false;
            for (size_t j = 0; j < count && !linked; j++) {
                join_path(ca_path, names[j], other, sizeof other);
                linked = is_hashed_name(names[j]) && same_file(path, other);
            }
            // The post-increment makes the name copied only when the count goes from 0 to 1.
            if (!linked && unlinked++ == 0)
                snprintf(first_unlinked, sizeof first_unlinked, "%s", names[i]);
        }
    }
    // Nothing is said of links when they are not needed or there is no certificate to link.
    if (hashed && certificates > 0) {
        if (unlinked == 0)
            add(r, T_SEC_CA, STATUS_OK, tr(T_HASHED_LINKS), T_TITLE, "%s", tr(T_YES));
        else
            add(r, T_SEC_CA, STATUS_FAIL, tr(T_HASHED_LINKS), T_DO_REHASH, "%s %lu (%s)",
                tr(T_HASHED_MISSING), static_cast<unsigned long>(unlinked), first_unlinked);
    }
    free(is_certificate);
    free(names);
}

// Runs only after check_card_library has opened the library and read its information; library
// stays open, and its owner closes it.
void check_cards(report *r, card_library_survey *library, int64_t now)
{
    card_slot_survey *slots = nullptr;
    size_t count = 0;
    // A failed survey names the failed Cryptoki call and its return value's name.
    if (!card_survey_slots(library, &slots, &count)) {
        add(r, T_SEC_CARDS, STATUS_FAIL, tr(T_SLOTS), T_DO_LIBRARY_INIT, "%s: %s",
            library->failed_call, cryptoki_error_name(static_cast<uint32_t>(library->rv)));
        return;
    }
    // No slot surveyed gives a single WARN; the loop below then adds nothing.
    if (count == 0)
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_INSERT, "%s", tr(T_NO_CARD));
    for (size_t i = 0; i < count; i++) {
        const card_slot_survey &slot = slots[i];
        // The slot id is shown in every line of its slot, so several readers can be told apart.
        unsigned long id = static_cast<unsigned long>(slot.slot_id);
        char what[160];
        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_CARD), id);
        // A slot whose token could not be read gets this FAIL and no further lines.
        if (!slot.token_read) {
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_SLOT_FAILED, "%s: %s %s", tr(T_SLOT_FAILED),
                slot.failed_call, cryptoki_error_name(static_cast<uint32_t>(slot.rv)));
            continue;
        }
        // A token's label is a 32-byte blank-padded field in PKCS#11, hence 33 bytes here.
        char label[33];
        field_text(slot.token.label, sizeof slot.token.label, label);
        // Another card is a WARN and ends the slot's lines, since the service does not use it.
        if (!slot.is_vav) {
            add(r, T_SEC_CARDS, STATUS_WARN, what, T_DO_NOT_VAV, "\"%s\": %s", label,
                tr(T_NOT_VAV_CARD));
            continue;
        }
        char number[33];
        // An empty number is shown as "-".
        card_number_from_label(slot.token.label, number);
        add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "\"%s\": %s %s", label, tr(T_VAV_CARD),
            number[0] != '\0' ? number : "-");

        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_PIN), id);
        CK_FLAGS flags = slot.token.flags;
        // The most serious flag wins when several are set: locked before final try, final try
        // before count low.
        if ((flags & CKF_USER_PIN_LOCKED) != 0)
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_PIN_LOCKED, "%s", tr(T_PIN_LOCKED));
        else if ((flags & CKF_USER_PIN_FINAL_TRY) != 0)
            add(r, T_SEC_CARDS, STATUS_WARN, what, T_DO_PIN_LOW, "%s", tr(T_PIN_FINAL));
        else if ((flags & CKF_USER_PIN_COUNT_LOW) != 0)
            add(r, T_SEC_CARDS, STATUS_WARN, what, T_DO_PIN_LOW, "%s", tr(T_PIN_LOW));
        else
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_PIN_OK));

        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_CERTIFICATE), id);
        certificate_details details;
        // With no certificate, or one that cannot be parsed, the failed call and return value of
        // the survey are shown ("-" when no call failed), and the key is not reported.
        if (slot.certificate == nullptr ||
            !certificate_details_from_der(slot.certificate, slot.certificate_length, &details)) {
            const char *call = slot.failed_call != nullptr ? slot.failed_call : "-";
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_CARD_CERTIFICATE, "%s (%s %s)",
                tr(T_CERTIFICATE_MISSING), call,
                cryptoki_error_name(static_cast<uint32_t>(slot.rv)));
            continue;
        }
        char validity[128];
        format_validity(details, now, validity, sizeof validity);
        status state = validity_status(details, now);
        // The subject, issuer and start date come with the validity; WARN or FAIL follow
        // validity_status.
        add(r, T_SEC_CARDS, state, what,
            state == STATUS_FAIL ? T_DO_CARD_EXPIRED : T_DO_CARD_EXPIRING,
            "%s; %s %s; %s %s UTC; %s", details.subject, tr(T_CERTIFICATE_VALUE), details.issuer,
            tr(T_VALID_FROM), details.not_before, validity);

        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_KEY), id);
        // Every key state is OK: a private key that is only visible after a PIN login is not a
        // fault of the card.
        switch (slot.key) {
        case KEY_PRIVATE_FOUND:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s (CKA_ID %s)", tr(T_KEY_FOUND),
                slot.certificate_id);
            break;
        case KEY_PUBLIC_ONLY:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_KEY_PUBLIC));
            break;
        case KEY_NOT_VISIBLE:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s %s", tr(T_KEY_HIDDEN),
                slot.certificate_id);
            break;
        case KEY_NOT_SEARCHED:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_KEY_UNKNOWN));
            break;
        }
    }
    // Frees the survey of all count slots.
    card_survey_free(slots, count);
}

// A library that asks for an executable stack loads for this command but not
// in the service's sandbox, which refuses writable executable memory. Windows
// has no such request: nothing is said there.
void check_library_stack(report *r, const char *path)
{
    // Any answer other than these two adds no line.
    module_stack stack = module_file_stack(path);
    if (stack == MODULE_STACK_EXECUTABLE)
        add(r, T_SEC_LIBRARY, STATUS_WARN, tr(T_EXEC_STACK), T_DO_EXEC_STACK, "%s: %s", path,
            tr(T_STACK_ASKED));
    else if (stack == MODULE_STACK_NOT_EXECUTABLE)
        add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_EXEC_STACK), T_TITLE, "%s", tr(T_STACK_NOT_ASKED));
}

// Opens the library by name, reports how it loaded and its information, and hands it to
// check_cards; the survey is closed on every path.
void check_card_library(report *r, const char *library_name, int64_t now)
{
    card_library_survey library;
    // Only a failure without a slot list ends here. A load failure shows the loader's text; any
    // other failed call shows its Cryptoki return value. A cards line is added as well, so that
    // section says why it holds no cards.
    if (!card_survey_open(library_name, &library) && library.list == nullptr) {
        if (strcmp(library.failed_call, "load") == 0)
            add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY), T_DO_LIBRARY, "%s: %s (%s)",
                library_name, tr(T_NOT_LOADED), library.load_error);
        else
            add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY), T_DO_LIBRARY_INIT, "%s: %s %s",
                library.path[0] != '\0' ? library.path : library_name, library.failed_call,
                cryptoki_error_name(static_cast<uint32_t>(library.rv)));
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_FIRST_LIBRARY, "%s",
            tr(T_NOT_CHECKED_LIBRARY));
        card_survey_close(&library);
        return;
    }
    // The path the library was loaded from, "-" when the survey did not give one.
    add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_LIBRARY), T_TITLE, "%s, %s %s", library_name,
        tr(T_LOADED_FROM), library.path[0] != '\0' ? library.path : "-");
    // The stack check needs the file's path, so it is skipped without one.
    if (library.path[0] != '\0')
        check_library_stack(r, library.path);
    // A call that failed after the load, for example reading the library's information, leaves
    // nothing to survey: FAIL here and WARN in cards.
    if (library.failed_call != nullptr) {
        add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY_INFO), T_DO_LIBRARY_INIT, "%s: %s",
            library.failed_call, cryptoki_error_name(static_cast<uint32_t>(library.rv)));
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_FIRST_LIBRARY, "%s",
            tr(T_NOT_CHECKED_LIBRARY));
        card_survey_close(&library);
        return;
    }
    char manufacturer[33];
    char description[33];
    // Both are 32-byte blank-padded fields in PKCS#11's library information, so field_text trims
    // them into 33-byte buffers.
    field_text(library.info.manufacturerID, sizeof library.info.manufacturerID, manufacturer);
    field_text(library.info.libraryDescription, sizeof library.info.libraryDescription,
               description);
    add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_LIBRARY_INFO), T_TITLE,
        "%s \"%s\", \"%s\" %u.%u, Cryptoki %u.%u", tr(T_LIBRARY_INFO_VALUE), manufacturer,
        description, library.info.libraryVersion.major, library.info.libraryVersion.minor,
        library.info.cryptokiVersion.major, library.info.cryptokiVersion.minor);
    // A library without slots is a WARN pointing at the reader; check_cards still runs and reports
    // no card.
    add(r, T_SEC_LIBRARY, library.slot_count > 0 ? STATUS_OK : STATUS_WARN, tr(T_SLOTS),
        T_DO_READER, "%lu", static_cast<unsigned long>(library.slot_count));
    check_cards(r, &library, now);
    card_survey_close(&library);
}

// A certificate that does not chain to the CA folder: whose it is, and the
// proxy that most often causes it.
void check_untrusted_server(report *r, const char *ca_path, const setting_inspection *values,
                            const server_probe &probe)
{
    // The effective texts are used, as the service uses them, with defaults applied and trailing
    // slashes dropped.
    const char *base_url = values[SETTING_BASE_URL].effective;
    const char *proxy = values[SETTING_PROXY_URL].effective;
    // Only a certificate verification failure that server_chain_fails confirms against the CA
    // folder gets this line; every other TLS failure stands as reported.
    if (!is_verification_failure(probe.curl_code) || !server_chain_fails(ca_path, base_url, proxy))
        return;
    untrusted_server seen;
    read_untrusted_server(ca_path, base_url, proxy, &seen);
    // "-" stands for the subject and issuer when no certificate was read.
    add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_UNTRUSTED_CERTIFICATE), T_DO_INSPECTING_PROXY,
        "%s; %s %s; %s (%s, %lu %s); host %s",
        seen.have_certificate ? seen.certificate.subject : "-", tr(T_CERTIFICATE_VALUE),
        seen.have_certificate ? seen.certificate.issuer : "-", tr(T_UNTRUSTED_VALUE), ca_path,
        static_cast<unsigned long>(seen.ca_certificates), tr(T_CA_COUNT), seen.host);
}

// Whether host is an IPv4 or IPv6 literal rather than a name.
bool is_ip_literal(const char *host)
{
    // A bracket or any colon is taken as IPv6.
    if (host[0] == '[' || strchr(host, ':') != nullptr)
        return true;
    // Otherwise a host made only of digits and dots counts as IPv4; an empty host counts as a
    // name.
    bool digits = host[0] != '\0';
    for (const char *p = host; *p != '\0' && digits; p++)
        digits = (*p >= '0' && *p <= '9') || *p == '.';
    return digits;
}

void check_server(report *r, const char *ca_path, const setting_inspection *values, bool url_ok,
                  int64_t now)
{
    // Without a usable BaseURL there is nothing to probe: one WARN sends the reader to the
    // configuration.
    if (!url_ok) {
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_TLS), T_DO_FIRST_URL, "%s", tr(T_NOT_CHECKED_URL));
        return;
    }
    // The way the service goes: its own proxy variables, not this shell's.
    service_adopt_proxy_environment(SERVICE_NAME);
    // probe_server goes through proxy, resolution, connection and TLS in turn and sets failed_step
    // to the first that failed, which decides below how many lines follow.
    server_probe probe;
    probe_server(ca_path, values[SETTING_BASE_URL].effective, values[SETTING_PROXY_URL].effective,
                 &probe);
    // This FAIL is added besides the probe's own lines, and the probe is still reported in full.
    if (tls_matches_dns_names_only() && is_ip_literal(probe.host))
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_IP_NAME), T_DO_IP_NAME, "%s: %s", probe.host,
            tr(T_IP_NAME_VALUE));
    // The proxy line is a FAIL only when the probe failed at the proxy step; then its error
    // follows after ": ", otherwise the separator and error are empty.
    status proxy_state = probe.failed_step == PROBE_PROXY ? STATUS_FAIL : STATUS_OK;
    const char *proxy_error = probe.failed_step == PROBE_PROXY ? probe.error : "";
    const char *separator = proxy_error[0] != '\0' ? ": " : "";
    char proxy[sizeof probe.proxy];
    // The proxy is shown with its password masked.
    url_hide_password(probe.proxy, proxy, sizeof proxy);
    // A refused script gets its own WARN; the chain below still says which proxy was used instead.
    if (probe.script_refused)
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_PROXY), T_DO_PROXY, "%s %s",
            tr(T_PROXY_SCRIPT_REFUSED), probe.script_url);
    // A named source decides first: "-", ProxyURL, WinHTTP, PAC and WPAD. Only when none of these
    // applies do the script branches tell a failed script (WARN with its code) from one answering
    // DIRECT; any other source is the environment variable named, and an empty one means no proxy
    // at all.
    if (strcmp(probe.proxy_source, "-") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s", tr(T_PROXY_OFF));
    else if (strcmp(probe.proxy_source, "ProxyURL") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s%s%s", proxy,
            tr(T_PROXY_FROM_SETTING), separator, proxy_error);
    else if (strcmp(probe.proxy_source, "WinHTTP") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s%s%s", probe.proxy,
            tr(T_PROXY_FROM_MACHINE), separator, proxy_error);
    else if (strcmp(probe.proxy_source, "PAC") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s %s%s%s", proxy,
            tr(T_PROXY_FROM_SCRIPT), probe.script_url, separator, proxy_error);
    else if (strcmp(probe.proxy_source, "WPAD") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s%s%s", proxy,
            tr(T_PROXY_FROM_WPAD), separator, proxy_error);
    else if (probe.script_url[0] != '\0' && !probe.script_refused && probe.script_error != 0)
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_PROXY), T_DO_PROXY, "%s %s (%08X)",
            tr(T_PROXY_SCRIPT_FAILED), probe.script_url, static_cast<unsigned>(probe.script_error));
    else if (probe.script_url[0] != '\0' && !probe.script_refused)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s",
            tr(T_PROXY_SCRIPT_DIRECT), probe.script_url);
    else if (probe.proxy_source[0] != '\0')
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s (%s)%s%s", proxy,
            tr(T_PROXY_FROM_ENVIRONMENT), probe.proxy_source, separator, proxy_error);
    else
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s", tr(T_PROXY_NONE_SET));
    // A proxy failure is already on the proxy line and a setup failure is shown as the
    // connection's; either way nothing after it can be tested.
    if (probe.failed_step == PROBE_PROXY || probe.failed_step == PROBE_SETUP) {
        if (probe.failed_step == PROBE_SETUP)
            add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_CONNECT), T_DO_CONNECT, "%s", probe.error);
        return;
    }
    // Each step below that succeeded gets an OK line with its time in milliseconds before the next
    // step is judged.
    if (probe.failed_step == PROBE_RESOLVE) {
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_RESOLVE), T_DO_RESOLVE, "%s: %s", probe.host,
            probe.error);
        return;
    }
    add(r, T_SEC_SERVER, STATUS_OK, tr(T_RESOLVE), T_TITLE, "%s (%.1f ms)", probe.host,
        probe.resolve_ms);
    // A failed connection ends the section; the TLS step was not reached.
    if (probe.failed_step == PROBE_CONNECT) {
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_CONNECT), T_DO_CONNECT, "%s", probe.error);
        return;
    }
    add(r, T_SEC_SERVER, STATUS_OK, tr(T_CONNECT), T_TITLE, "%s:%ld (%.1f ms)", probe.address,
        probe.port, probe.connect_ms);
    // A TLS failure is shown with the probe's error, then looked at more closely for a certificate
    // the CA folder does not trust.
    if (probe.failed_step == PROBE_TLS) {
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_TLS), T_DO_TLS, "%s", probe.error);
        check_untrusted_server(r, ca_path, values, probe);
        return;
    }
    add(r, T_SEC_SERVER, STATUS_OK, tr(T_TLS), T_TITLE, "%s (%.1f ms)", tr(T_TLS_VERIFIED),
        probe.tls_ms);
    // Some TLS libraries give no certificate details, so this is OK with a note rather than a
    // failure.
    if (!probe.have_certificate) {
        add(r, T_SEC_SERVER, STATUS_OK, tr(T_SERVER_CERTIFICATE), T_TITLE, "%s",
            tr(T_SERVER_CERTIFICATE_HIDDEN));
        return;
    }
    char validity[128];
    format_validity(probe.certificate, now, validity, sizeof validity);
    // The advice about an expiring certificate goes with both WARN and FAIL, since the server's
    // operator has to act either way.
    add(r, T_SEC_SERVER, validity_status(probe.certificate, now), tr(T_SERVER_CERTIFICATE),
        T_DO_SERVER_EXPIRING, "%s; %s", probe.certificate.subject, validity);
}

// Where event sources do not apply, events go to standard error and the line is OK. Otherwise a
// missing registration is a WARN, a registration whose message file is gone is a FAIL, and a
// complete one is OK with the file shown.
void check_events(report *r)
{
    eventlog_source_record record;
    eventlog_source_query(L"Halvirn Veskan VAV", &record);
    if (!record.applicable)
        add(r, T_SEC_EVENTS, STATUS_OK, tr(T_EVENT_OUTPUT), T_TITLE, "%s", tr(T_STANDARD_ERROR));
    else if (!record.registered)
        add(r, T_SEC_EVENTS, STATUS_WARN, tr(T_EVENT_SOURCE), T_DO_SOURCE, "%s",
            tr(T_SOURCE_MISSING));
    else if (!record.file_exists)
        add(r, T_SEC_EVENTS, STATUS_FAIL, tr(T_EVENT_SOURCE), T_DO_SOURCE_FILE, "%s: %s",
            tr(T_SOURCE_FILE_MISSING), record.message_file[0] != '\0' ? record.message_file : "-");
    else
        add(r, T_SEC_EVENTS, STATUS_OK, tr(T_EVENT_SOURCE), T_TITLE, "%s %s",
            tr(T_SOURCE_REGISTERED), record.message_file);
}

// A growing UTF-8 text; failed stays set once memory ran out.
struct text_out {
    // NUL-terminated after every put, so data can be used as a C string.
    char *data;
    size_t length;
    size_t cap;
    bool failed;
};

// Appends n bytes; once failed is set, every later call does nothing, and run_diagnose then writes
// nothing and exits with 2.
void put(text_out *out, const char *text, size_t n)
{
    if (out->failed)
        return;
    // Grows to twice the room needed: with 100 bytes held and 50 to add, 151 are needed and 302
    // are allocated.
    if (out->length + n + 1 > out->cap) {
        size_t cap = (out->length + n + 1) * 2;
        char *grown = static_cast<char *>(vav_realloc(out->data, cap));
        if (grown == nullptr) {
            out->failed = true;
            return;
        }
        out->data = grown;
        out->cap = cap;
    }
    memcpy(out->data + out->length, text, n);
    out->length += n;
    // The terminator is written after each append; the + 1 in the size test keeps room for it.
    out->data[out->length] = '\0';
}

// For NUL-terminated text; put takes a length so it can copy part of a string.
void puts_out(text_out *out, const char *text)
{
    put(out, text, strlen(text));
}

// Puts text as valid UTF-8 (an invalid sequence as U+FFFD) with each control
// character made harmless: in JSON as its escape, in the lines as "?", so that
// a card's label cannot drive the terminal.
void put_clean(text_out *out, const char *text, bool json)
{
    // utf8_next gives the code point at p and the number of bytes it took, so each step moves past
    // one character, valid or not.
    for (const char *p = text; *p != '\0';) {
        char32_t code_point = 0;
        size_t length = utf8_next(p, &code_point);
        char escaped[8];
        // In JSON a quote or backslash inside a string needs a backslash before it.
        if (json && (code_point == '"' || code_point == '\\')) {
            escaped[0] = '\\';
            escaped[1] = static_cast<char>(code_point);
            put(out, escaped, 2);
        } else if (is_control_character(code_point)) {
            if (json)
                snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code_point));
            else
                snprintf(escaped, sizeof escaped, "?");
            puts_out(out, escaped);
        } else if (code_point == 0xFFFD) {
            puts_out(out, "\xEF\xBF\xBD");
        } else {
            // Any other character is copied as its original bytes.
            put(out, p, length);
        }
        p += length;
    }
}

// A JSON string: quotes around the text, with put_clean escaping what needs it.
void put_json_string(text_out *out, const char *text)
{
    puts_out(out, "\"");
    put_clean(out, text, true);
    puts_out(out, "\"");
}

// One object: program, version, language, result and exit code, then the checks in report order. A
// check's value is its stored data when it has a type and its formatted text otherwise; type and
// advice are null when absent.
void write_json(text_out *out, const report *r, const char *result, int exit_code)
{
    char number[32];
    puts_out(out, "{\"program\":\"veskanvav\",\"version\":\"");
    puts_out(out, VAV_VERSION);
    puts_out(out, "\",\"language\":");
    put_json_string(out, dutch ? "nl" : "en");
    puts_out(out, ",\"result\":");
    put_json_string(out, result);
    snprintf(number, sizeof number, ",\"exit_code\":%d", exit_code);
    puts_out(out, number);
    puts_out(out, ",\"checks\":[");
    for (size_t i = 0; i < r->count; i++) {
        const check &c = r->items[i];
        puts_out(out, i > 0 ? ",{\"section\":" : "{\"section\":");
        // The section's English name, so the key stays the same in both languages.
        put_json_string(out, texts[c.section].en);
        puts_out(out, ",\"status\":");
        put_json_string(out, status_words[c.state]);
        puts_out(out, ",\"what\":");
        put_json_string(out, c.what);
        // A stored value goes as it is, with its type beside it.
        puts_out(out, ",\"value\":");
        put_json_string(out, c.type[0] != '\0' ? c.data : c.value);
        puts_out(out, ",\"type\":");
        if (c.type[0] != '\0')
            put_json_string(out, c.type);
        else
            puts_out(out, "null");
        puts_out(out, ",\"advice\":");
        if (c.advice != nullptr)
            put_json_string(out, c.advice);
        else
            puts_out(out, "null");
        puts_out(out, "}");
    }
    puts_out(out, "]}\n");
}

// A title line with the time to the minute in UTC, one line per check with its advice indented
// beneath it, and the overall result at the end.
void write_lines(text_out *out, const report *r, const char *result, int64_t now)
{
    char line[256];
    time_t seconds = static_cast<time_t>(now);
    tm parts;
    memset(&parts, 0, sizeof parts);
    // One thread prints the report: gmtime's shared result is safe here.
    // cppcheck-suppress gmtimeCalled
    const tm *utc = gmtime(&seconds);
    // If gmtime gives no result the zeroed fields are printed as they are.
    if (utc != nullptr)
        parts = *utc;
    snprintf(line, sizeof line, "%s %s, %04d-%02d-%02d %02d:%02d UTC\n", tr(T_TITLE), VAV_VERSION,
             parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min);
    puts_out(out, line);
    int section = -1;
    for (size_t i = 0; i < r->count; i++) {
        const check &c = r->items[i];
        // Checks arrive section by section, so a blank line at each change of section sets each
        // section apart.
        if (static_cast<int>(c.section) != section) {
            section = static_cast<int>(c.section);
            puts_out(out, "\n");
        }
        // The status padded to four characters and two spaces lines up every check's text; the
        // advice's indent of six spaces matches it.
        snprintf(line, sizeof line, "%-4s  ", status_words[c.state]);
        puts_out(out, line);
        // Check texts can hold a card's label or a stored value, so they go through put_clean; the
        // advice comes from the table or a literal and is written as it is.
        put_clean(out, c.what, false);
        puts_out(out, ": ");
        put_clean(out, c.value, false);
        puts_out(out, "\n");
        if (c.advice != nullptr) {
            puts_out(out, "      -> ");
            puts_out(out, c.advice);
            puts_out(out, "\n");
        }
    }
    snprintf(line, sizeof line, "\n%s: %s\n", tr(T_RESULT), result);
    puts_out(out, line);
}

} // namespace

// Returns 0 when no check failed, warnings included, 1 when any check failed, and 2 when the
// report could not be made or written.
int run_diagnose(bool json)
{
    // The language is chosen first, as every text taken from here on depends on it.
    dutch = language_is_dutch();
    // One now for all checks, so ages, days left and the title's time agree.
    int64_t now = static_cast<int64_t>(time(nullptr));
    report r = {};
    text_out out = {};
    setting_inspection *values =
        static_cast<setting_inspection *>(vav_calloc(SETTING_COUNT, sizeof(setting_inspection)));
    char ca_path[4096];
    // Stays 2 unless a report is made; every early exit through done keeps it.
    int exit_code = 2;
    if (values == nullptr || !link_global_init())
        goto done;
    // A failing exe_path is not handled here: check_ca_folder asks for it again and reports the
    // failure.
    exe_path(ca_path, sizeof ca_path);
    path_replace_file_name(ca_path, sizeof ca_path, "ca");

    // The order of the calls is the order of the report. Configuration comes before the CA folder,
    // library and server, as those use its values and whether BaseURL is usable.
    check_status_record(&r, now);
    check_service(&r);
    {
        bool url_ok = check_configuration(&r, values);
        check_ca_folder(&r, ca_path, now);
        check_card_library(&r, values[SETTING_CRYPTOKI_LIBRARY].effective, now);
        check_server(&r, ca_path, values, url_ok, now);
    }
    check_events(&r);
    // A report missing checks is not shown: the exit is 2 with the message on standard error.
    if (r.out_of_memory)
        goto done;
    {
        // Any FAIL makes the result FAIL and the exit 1; WARNs alone give WARN with exit 0.
        bool any_fail = false, any_warn = false;
        for (size_t i = 0; i < r.count; i++) {
            any_fail = any_fail || r.items[i].state == STATUS_FAIL;
            any_warn = any_warn || r.items[i].state == STATUS_WARN;
        }
        const char *result = any_fail ? "FAIL" : any_warn ? "WARN" : "OK";
        exit_code = any_fail ? 1 : 0;
        if (json)
            write_json(&out, &r, result, exit_code);
        else
            write_lines(&out, &r, result, now);
    }
    // Running out of memory while building the text, or a failed write to the console, also gives
    // 2.
    if (out.failed || !console_write_out(out.data, out.length))
        exit_code = 2;
done:
    // The message goes to standard error, in the report's language, whatever stopped the report.
    if (exit_code == 2)
        fprintf(stderr, "%s\n", tr(T_DO_CANNOT_RUN));
    // Freed on every path; each pointer is either allocated or still null.
    free(out.data);
    free(r.items);
    free(values);
    return exit_code;
}
