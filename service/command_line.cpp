// The command line: one table of options serves the choice of operation, the
// text of "/help" and the version line.
#include "service/service.h"
#include "service/diagnose.h"
#include "platform/secure.h"
#include "platform/console.h"
#include "vav_version.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace
{

int run_install(bool)
{
    install_service();
    return 0;
}

int run_uninstall(bool)
{
    uninstall_service();
    return 0;
}

int run_configure(bool)
{
    configure_service();
    return 0;
}

int run_debug_option(bool)
{
    return run_debug();
}

int run_diagnose_option(bool json)
{
    return run_diagnose(json);
}

int run_version(bool)
{
    char line[64];
    int n = snprintf(line, sizeof line, "veskanvav %s\n", VAV_VERSION);
    return console_write_out(line, static_cast<size_t>(n)) ? 0 : 1;
}

int run_help(bool);

struct command_option {
    // Compared exactly, letter case included; the first is the one shown.
    const wchar_t *names[4];
    // The one further word the option takes, or null.
    const wchar_t *second;
    const char *usage;
    const char *meaning;
    // Gets whether the further word was given.
    int (*run)(bool second_given);
};

constexpr command_option OPTIONS[] = {
    {{L"/install"}, nullptr, "/install", "creates, configures and starts the service", run_install},
    {{L"/uninstall"},
     nullptr,
     "/uninstall",
     "stops and removes the service (the configuration stays)",
     run_uninstall},
    {{L"/debug"},
     nullptr,
     "/debug",
     "runs the service in this console; exit code 1 after a failed run",
     run_debug_option},
    {{L"/diagnose"},
     L"/json",
     "/diagnose [/json]",
     "checks the installation and the way to the server; changes nothing",
     run_diagnose_option},
    {{L"/configure"},
     nullptr,
     "/configure",
     "the installer package's step after it created the service",
     run_configure},
    {{L"/version", L"--version"}, nullptr, "/version", "prints the version", run_version},
    {{L"/help", L"/?", L"-h", L"--help"},
     nullptr,
     "/help, /?, -h, --help",
     "prints these options",
     run_help},
};

const command_option *find_option(const wchar_t *word)
{
    for (const command_option &option : OPTIONS) {
        for (const wchar_t *name : option.names) {
            if (name != nullptr && wcscmp(name, word) == 0)
                return &option;
        }
    }
    return nullptr;
}

// The options text, into buf (always terminated).
void options_text(char *buf, size_t cap)
{
    size_t n = static_cast<size_t>(
        snprintf(buf, cap,
                 "veskanvav %s\n\n"
                 "Usage: veskanvav [option]\n"
                 "Without an option it runs as the service, started by the service manager.\n\n",
                 VAV_VERSION));
    for (const command_option &option : OPTIONS) {
        if (n < cap)
            n += static_cast<size_t>(
                snprintf(buf + n, cap - n, "  %-22s %s\n", option.usage, option.meaning));
    }
}

int run_help(bool)
{
    char text[2048];
    options_text(text, sizeof text);
    return console_write_out(text, strlen(text)) ? 0 : 1;
}

} // namespace

int service_entry(int argc, const wchar_t *const *argv)
{
    // No mode of this process may leave a PIN in a core file.
    secure_process_no_dumps();
    if (argc <= 1)
        return run_service_dispatch();
    const command_option *option = find_option(argv[1]);
    bool second_given = argc == 3 && option != nullptr && option->second != nullptr &&
                        wcscmp(argv[2], option->second) == 0;
    if (option == nullptr || (argc > 2 && !second_given)) {
        // Nothing starts on a mistyped option: a second service run would post
        // under an identity of its own.
        char text[2048];
        options_text(text, sizeof text);
        console_printf("Unknown option or too many arguments.\n\n%s", text);
        return 2;
    }
    return option->run(second_given);
}
