// Pieces of the server link that its threads share and that tests drive directly.
#pragma once
#include "link/http.h"
#include "link/link_context.h"
#include "link/proxy_choice.h"
#include "token/cryptoki.h"
#include "token/token_record.h"
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>

// Wipes the response body (it may hold PINs), frees it and clears the record's
// body, size and capacity; the captured lines stay. The record's body_wiped,
// when set, sees every wiped body block (size + 1 bytes: the whole block) just
// before it goes back to the heap, here and when a growing body outgrows it.
void release_response_body(HttpResponse *response);

// The trust and proxy options every connection to the server gets: the CA
// folder as the only trust, and the proxy choice of the ProxyURL value proxy
// (empty or a script: libcurl's default from the environment; "-": none;
// else tunnelled).
CURLcode set_trust_and_proxy(CURL *curl, const char *ca_path, const char *proxy);
// The proxy of a choice (link/proxy_choice.h) that is not ProxyURL's own, set
// on curl after set_trust_and_proxy: the WinHTTP proxy, or for a script's
// answer entry ("host:port", "" for direct; null: the answer's first); other
// sources need nothing more.
CURLcode set_chosen_proxy(CURL *curl, const proxy_choice *choice, const char *entry);
// The same for the service's choice for url under the ProxyURL value proxy,
// with a script's first proxy (a diagnostic connection takes no other).
CURLcode set_machine_proxy(CURL *curl, const char *proxy, const char *url);
// The host of url (no user, port or brackets' contents beyond the host).
void url_host(const char *url, char *host, size_t cap);

// libcurl callbacks of http_post; response may be null.
size_t collect_body(char *bytes, size_t size, size_t count, void *response);
size_t capture_header(char *line, size_t size, size_t count, void *response);

constexpr char TOKEN_INFO_PATH[] = "/vav/v1/token_info";

// Token monitor pieces. card_number receives at most 32 bytes and a zero.
void card_number_from_label(const CK_UTF8CHAR label[32], char card_number[33]);
// Replaces TokenList with one entry per record (count 0 clears it). Returns
// false after reporting 0xC0FF0126; the previous list then stays.
bool publish_token_list(link_context *context, const TokenRecord *records, uint32_t count);
// Posts the document (malloc'ed; this call takes it over) with up to five
// attempts and the pauses between them; the token monitor thread's, one call at
// a time. When all fail, the document waits in the context's token_posts for
// post_pending_token_info, and token_list_event is set so that the exchange
// thread starts its slow retry. Returns true when an attempt succeeded; false
// also when the final "[]" has come meanwhile.
bool post_token_info(link_context *context, char *document);
// Posts the waiting document once, if there is one and, with only_when_due,
// its time has come (the exchange thread; any thread may call). Returns true
// when it was delivered, false when nothing was posted or the post failed (it
// then waits on, due again after retry_ms, unless a newer document has
// replaced it).
bool post_pending_token_info(link_context *context, bool only_when_due);
// Whether a document waits to be posted again.
bool token_info_pending(link_context *context);
// Milliseconds until the waiting document is due (0: now), or WAIT_NO_LIMIT
// when none waits.
uint32_t token_info_due_in_ms(link_context *context);
// Makes the waiting document due now: a failed exchange request may mean the
// server was away, and the next poll finds out whether it is back.
void token_info_due_now(link_context *context);
// The per-slot failures of an enumeration (token/enumeration.h), slot by slot
// in record order, as warnings 0x8F020125. A slot or token of a kind the
// library does not know (CKR_TOKEN_NOT_RECOGNIZED while its information is
// read) is left out without a word: it is no failure.
void report_slot_failures(const TokenRecord *records, uint32_t count);
// One enumeration as the token monitor makes it: the cards listed, the
// per-slot failures reported. On a failure of the whole list, reports it as
// 0xCF02010F and returns false (*records null). The caller frees the records
// with free_token_records. Any thread while the library is initialised.
bool get_token_list(const cryptoki_module *cards, CK_BBOOL token_present, TokenRecord **records,
                    uint32_t *count);
// Publishes the enumerated cards and posts their document; takes the records
// over (frees them). Returns false when the thread must end (no memory for the
// list or the document; reported).
bool publish_and_post_tokens(link_context *context, TokenRecord *records, uint32_t count);

// One pass of the exchange: waits for a card, polls, and carries out commands
// until a request fails (then reports 0x8F010136 and pauses), BaseURL changes
// (then ends at once), or a poll brings no security line: an empty answer the
// server held is idle and ends the pass at once; a quick one, or one with a
// body, is named once and paused after (3 s, longer while they go on).
void command_exchange_pass(link_context *context);
