// "/diagnose": runs the checks in their order, then writes the report.
#include "link/link_internal.h"
#include "platform/alloc.h"
#include "platform/console.h"
#include "platform/language.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "service/diagnose.h"
#include "service/diagnose/checks.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

using namespace diagnose;

// Returns 0 when no check failed (warnings allowed), 1 when any failed, and 2 when the report
// could not be made or written. The 2 case also prints a line to standard error.
int run_diagnose(bool json)
{
    // Set first, so every tr() in the checks uses the chosen language.
    dutch = language_is_dutch();
    // One timestamp serves all checks, so the days left and the header time agree.
    int64_t now = static_cast<int64_t>(time(nullptr));
    report r = {};
    text_buf out = {};
    setting_inspection *values =
        static_cast<setting_inspection *>(vav_calloc(SETTING_COUNT, sizeof(setting_inspection)));
    char ca_path[4096];
    uint32_t exe_error = 0; // 0, or why the executable's path is unknown
    // Starting at 2 makes every goto done before the report a "cannot run".
    int exit_code = 2;
    if (values == nullptr || !link_global_init())
        goto done;
    // The CA folder lies beside the executable.
    if (exe_path(ca_path, sizeof ca_path) == 0)
        exe_error = os_last_error() != 0 ? os_last_error() : 1;
    else
        path_replace_file_name(ca_path, sizeof ca_path, "ca");

    check_status_record(&r, now);
    check_service(&r);
    {
        // This must come first: the card library and server checks read the values filled here.
        bool url_ok = check_configuration(&r, values);
        check_ca_folder(&r, ca_path, exe_error, now);
        check_card_library(&r, values[SETTING_CRYPTOKI_LIBRARY].effective, now);
        // A null CA path tells check_server not to try the handshake.
        check_server(&r, exe_error == 0 ? ca_path : nullptr, values, url_ok, now);
    }
    check_events(&r);
    if (r.out_of_memory)
        goto done;
    {
        bool any_fail = false, any_warn = false;
        for (size_t i = 0; i < r.count; i++) {
            any_fail = any_fail || r.items[i].state == STATUS_FAIL;
            any_warn = any_warn || r.items[i].state == STATUS_WARN;
        }
        const char *result = any_fail ? "FAIL" : any_warn ? "WARN" : "OK";
        // Warnings alone still exit with 0.
        exit_code = any_fail ? 1 : 0;
        if (json)
            write_json(&out, &r, result, exit_code);
        else
            write_lines(&out, &r, result, now);
    }
    // A failed buffer or console write turns any result into 2.
    if (out.failed || !console_write_out(out.data, out.length))
        exit_code = 2;
done:
    if (exit_code == 2)
        fprintf(stderr, "%s\n", tr(T_DO_CANNOT_RUN));
    free(out.data);
    free(r.items);
    free(values);
    return exit_code;
}
