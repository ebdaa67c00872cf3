// Every text of the report in English and Dutch, in the order of text_id.
#include "service/diagnose/texts.h"

namespace diagnose
{

// Lookup is by position only, so each entry must sit at its text_id's index. Leaving out one pair
// shifts every later text by one, and the build still succeeds as long as there are no more than
// TEXT_COUNT pairs. Any entries past the last initializer would hold null pointers. Identical
// texts, such as the two "cannot be read" pairs, are separate entries with separate ids. In the
// callers shown, these texts are passed as "%s" arguments, so a '%' inside a text is printed as it
// stands.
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
    {"the executable's own path cannot be found, so neither can the folder beside it",
     "het pad van het programma zelf is niet te bepalen, dus ook niet de map ernaast"},
    {"The service does not start without that path either: install veskanvav in a folder with "
     "a shorter path (Linux: check that /proc is mounted).",
     "Zonder dat pad start de service ook niet: installeer veskanvav in een map met een korter "
     "pad (Linux: controleer of /proc gekoppeld is)."},
    {"not checked: the CA folder is unknown", "niet gecontroleerd: de CA-map is onbekend"},
};

// This flag has static storage and so starts false, which means every text is English until
// something sets it. Every tr call reads this one shared flag.
bool dutch;

// Returns a pointer into the static table, which stays valid for the whole process and must not be
// freed. The id is not range-checked, so it must lie below TEXT_COUNT.
const char *tr(text_id id)
{
    // The language is read on each call, so changing dutch partway through a report would mix
    // English and Dutch lines.
    return dutch ? texts[id].nl : texts[id].en;
}

} // namespace diagnose
