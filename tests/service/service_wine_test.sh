#!/usr/bin/env bash
# The Windows service host under Wine's service manager, in a Wine prefix of its
# own (default: beside the executable), set up by tools/wine-env.sh. Wine's event
# log prints each ReportEventW call as a "fixme:advapi" line into the daemons
# log, which the service processes inherit.
#
#   service_wine_test.sh VESKANVAV_EXE GROUP      GROUP: arguments install removal failure
# Exit 0 on success, 77 when Wine cannot run, 1 on a failed check.
set -u
exe=$(realpath "$1")
group=$2
bin=$(dirname "$exe")
key='HKLM\Software\Halvirn Veskan VAV Revivirozuvu'
service_key='HKLM\System\CurrentControlSet\Services\VeskanVAV'
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\Halvirn Veskan VAV'
default_url='https://vav.veskan.example'

command -v wine > /dev/null || exit 77
# A prefix of its own: these tests restart its server and change its services.
export VAV_WINEPREFIX=${VAV_SERVICE_WINEPREFIX:-$bin/wine-service-prefix}
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/wine-env.sh"
work=$(mktemp -d /tmp/vav-wine-service-XXXXXX)
failures=0

cleanup() {
    wine "$exe" /uninstall > /dev/null 2>&1
    wine_stop
    rm -rf "$work"
}
trap cleanup EXIT

# Output of wine commands goes through a file, never a pipe.
wine_text() {
    wine "$@" > "$work/out" 2> /dev/null
    tr -d '\r' < "$work/out"
}

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

check_eq() { # what expected actual
    if [ "$2" != "$3" ]; then
        fail "$1: expected [$2], got [$3]"
    fi
}

# Runs the executable; sets out_rc and out_err (line ends made Unix ones).
run_exe() {
    wine "$exe" "$@" > "$work/stdout" 2> "$work/stderr"
    out_rc=$?
    out_err=$(tr -d '\r' < "$work/stderr"; echo x)
    out_err=${out_err%x}
    if [ -s "$work/stdout" ]; then
        fail "$* wrote to standard output: $(cat "$work/stdout")"
    fi
}

state_of() { # prints "STATE EXITCODE" of the service, or "missing"
    local text
    text=$(wine_text sc query VeskanVAV)
    if ! grep -q STATE <<< "$text"; then
        echo missing
        return
    fi
    echo "$(awk '/STATE/ {print $3}' <<< "$text") $(awk '/WIN32_EXIT_CODE/ {print $3}' <<< "$text")"
}

wait_state() { # wanted state number, seconds; prints the last state
    local state
    for _ in $(seq $(($2 * 4))); do
        state=$(state_of)
        [ "${state%% *}" = "$1" ] && break
        sleep 0.25
    done
    echo "$state"
}

reg_value() { # name: prints "TYPE DATA" or nothing
    wine_text reg query "$key" /v "$1" | awk -v n="$1" '$1 == n {print $2, $3}'
}

source_values() { # the event source's values, "Name TYPE DATA" a line, or nothing
    wine_text reg query "$source_key" | sed -n 's/^    \([A-Za-z]*\)    \(REG_[A-Z_]*\)    \(.*\)$/\1 \2 \3/p' | sort
}

set_config() { # BaseURL type, BaseURL value; a card library that works
    wine reg add "$key" /v BaseURL /t "$1" /d "$2" /f > /dev/null 2>&1
    wine reg add "$key" /v CryptokiLibrary /t REG_SZ /d "$(wine_text winepath -w "$work/vreader.dll")" /f > /dev/null 2>&1
    wine reg add "$key" /v ProxyURL /t REG_SZ /d - /f > /dev/null 2>&1
}

# A fresh session whose service processes log their events into $eventlog.
wine_start > "$work/start.log" 2>&1 || { cat "$work/start.log" >&2; exit 77; }
eventlog=$VAV_WINE_DAEMONS_LOG
wine "$exe" /uninstall > /dev/null 2>&1
wine reg delete "$key" /f > /dev/null 2>&1

# A virtual reader with one empty reader, so that the service reaches its main
# wait; an unreachable server makes every request fail at once.
vreader=$bin/tools/vreader/vreader.dll
if [ -f "$vreader" ]; then
    cp "$vreader" "$work/vreader.dll"
    mkdir -p "$work/readers"
    echo 1 > "$work/readers/readers"
    echo "root=$work/readers" > "$work/vreader.conf"
fi
server_url='https://127.0.0.1:9'

case $group in
arguments)
    # Without an option: the dispatcher, which fails outside the service
    # manager (1063, of which Wine keeps the low byte), printing nothing.
    run_exe
    check_eq "exit code without an option" 39 "$out_rc"
    check_eq "standard error without an option" "" "$out_err"
    # The options, the version, and anything else: the options on standard
    # error, exit code 2, nothing started.
    for option in /help "/?" -h --help; do
        out=$(wine_text "$exe" "$option")
        check_eq "options of $option" "/install /uninstall /debug /diagnose /configure /version /help," \
            "$(awk '/^  \// {printf "%s%s", sep, $1; sep=" "}' <<< "$out")"
    done
    check_eq "/version" "veskanvav $VAV_VERSION" "$(wine_text "$exe" /version)"
    for args in "/Install" "/install now" "/debug /install" "/UNINSTALL" "--bogus" "/diagnose /JSON"; do
        # shellcheck disable=SC2086
        run_exe $args
        check_eq "exit code of [$args]" 2 "$out_rc"
        check_eq "options of [$args]" "/install /uninstall /debug /diagnose /configure /version /help," \
            "$(awk '/^  \// {printf "%s%s", sep, $1; sep=" "}' <<< "$out_err")"
    done
    check_eq "service after the wrong options" missing "$(state_of)"
    check_eq "configuration after the wrong options" "" "$(reg_value BaseURL)"
    ;;
install)
    # Without messages.dll beside it the installation ends after preparing the
    # configuration and before creating the service (0xC0FF010B, 126).
    mkdir "$work/alone"
    cp "$exe" "$work/alone/"
    wine "$work/alone/$(basename "$exe")" /install > /dev/null 2> "$work/stderr"
    check_eq "exit code of /install without messages.dll" 126 "$?"
    check_eq "service without messages.dll" missing "$(state_of)"
    check_eq "BaseURL without messages.dll" "REG_SZ $default_url" "$(reg_value BaseURL)"
    check_eq "event source without messages.dll" "" "$(source_values)"
    wine reg delete "$key" /f > /dev/null 2>&1

    run_exe /install
    check_eq "exit code of /install" 0 "$out_rc"
    check_eq "standard error of /install" $'Service installed successfully!\n' "$out_err"
    check_eq "BaseURL written" "REG_SZ $default_url" "$(reg_value BaseURL)"
    # The event source names messages.dll beside the executable.
    messages=$(wine_text winepath -w "$bin/messages.dll")
    check_eq "event source" "CategoryCount REG_DWORD 0x5
CategoryMessageFile REG_SZ $messages
EventMessageFile REG_SZ $messages
TypesSupported REG_DWORD 0x7" "$(source_values)"
    definition=$(wine_text reg query "$service_key")
    for expected in 'DisplayName +REG_SZ +.+' 'Description +REG_SZ +.+' 'Start +REG_DWORD +0x2$' \
        'Type +REG_DWORD +0x10$' 'ImagePath +REG_(EXPAND_)?SZ +".*veskanvav.exe"$' \
        'DependOnService +REG_MULTI_SZ +SCardSvr\\0eventlog'; do
        grep -Eq "^ +$expected" <<< "$definition" || fail "service definition lacks /$expected/: $definition"
    done
    # No card library: the start fails, and the service manager learns it.
    check_eq "state after a failing start" "1 1003" "$(wait_state 1 20)"

    # An own REG_SZ value stays; a value of another type is replaced.
    for type in REG_SZ REG_EXPAND_SZ; do
        wine reg add "$key" /v BaseURL /t $type /d https://own.example /f > /dev/null 2>&1
        run_exe /install
        check_eq "exit code of /install over $type" 0 "$out_rc"
        if [ $type = REG_SZ ]; then
            check_eq "BaseURL of type $type" "REG_SZ https://own.example" "$(reg_value BaseURL)"
        else
            check_eq "BaseURL of type $type" "REG_SZ $default_url" "$(reg_value BaseURL)"
        fi
        check_eq "standard error of /install over a stopped service" \
            $'Service signalled for removal, waiting for it to stop... done!\nService installed successfully!\n' \
            "$out_err"
    done
    ;;
removal)
    [ -f "$work/vreader.dll" ] || { echo "no vreader.dll beside the build" >&2; exit 77; }
    set_config REG_SZ "$server_url"
    run_exe /install
    check_eq "exit code of /install" 0 "$out_rc"
    check_eq "state after the start" "4 0" "$(wait_state 4 20)"
    sleep 1
    wine sc stop VeskanVAV > /dev/null 2>&1
    check_eq "state after sc stop" "1 0" "$(wait_state 1 20)"
    grep -qi '0x4f00010e' "$eventlog" || fail "no stop event (4F00010E) in the event log"

    wine sc start VeskanVAV > /dev/null 2>&1
    check_eq "state after sc start" "4 0" "$(wait_state 4 20)"
    sleep 1
    run_exe /uninstall
    check_eq "exit code of /uninstall" 0 "$out_rc"
    [[ $out_err =~ ^Service\ signalled\ for\ removal,\ waiting\ for\ it\ to\ stop\.*\.\.\.\ done!$'\n'$ ]] ||
        fail "standard error of /uninstall: [$out_err]"
    check_eq "service after /uninstall" missing "$(state_of)"
    check_eq "configuration after /uninstall" "REG_SZ $server_url" "$(reg_value BaseURL)"
    check_eq "event source after /uninstall" "" "$(source_values)"

    run_exe /uninstall
    check_eq "exit code of /uninstall without a service" 0 "$out_rc"
    check_eq "standard error of /uninstall without a service" "" "$out_err"
    ;;
second)
    # One copy per machine: a console run beside the running service stops at
    # once, and the service does not start beside a console run.
    [ -f "$work/vreader.dll" ] || { echo "no vreader.dll beside the build" >&2; exit 77; }
    set_config REG_SZ "$server_url"
    run_exe /install
    check_eq "state after the start" "4 0" "$(wait_state 4 20)"
    # A console run's events show in its own Wine output, as Wine's stub lines.
    WINEDEBUG=fixme+advapi wine "$exe" /debug > /dev/null 2> "$work/stderr"
    check_eq "exit code of /debug beside the service" 1 "$?"
    ids=$(grep -ao 'ReportEventW ([^,]*,[^,]*,[^,]*,0x[0-9a-f]*' "$work/stderr" | sed 's/.*,0x//' | tr '\n' ' ')
    check_eq "events of /debug beside the service" "cf000160 " "$ids"
    check_eq "state of the first copy" "4 0" "$(state_of)"
    wine sc stop VeskanVAV > /dev/null 2>&1
    check_eq "state after sc stop" "1 0" "$(wait_state 1 20)"

    wine "$exe" /debug > /dev/null 2>&1 &
    console_run=$!
    # It takes the lock first thing; its events go to its own Wine output.
    sleep 5
    wine sc start VeskanVAV > /dev/null 2>&1
    check_eq "state of a service started beside a console run" "1 1056" "$(wait_state 1 20)"
    wine taskkill /f /im "$(basename "$exe")" > /dev/null 2>&1
    wait "$console_run" 2> /dev/null
    ;;
failure)
    run_exe /install
    check_eq "exit code of /install" 0 "$out_rc"
    wait_state 1 20 > /dev/null
    # A BaseURL of the wrong type makes the Coordinator fail at once.
    set_config REG_EXPAND_SZ "$server_url"
    before=$(wc -l < "$eventlog")
    wine sc start VeskanVAV > /dev/null 2>&1
    check_eq "state after the failed run" "1 1003" "$(wait_state 1 20)"
    ids=$(tail -n +$((before + 1)) "$eventlog" | grep -ao 'ReportEventW ([^,]*,[^,]*,[^,]*,0x[0-9a-f]*' | sed 's/.*,0x//' | tr '\n' ' ')
    check_eq "events of the failed run" "4f000109 cf000140 cf00010d " "$ids"
    # The same failure in the console is told by the exit code.
    run_exe /debug
    check_eq "exit code of /debug after a failed run" 1 "$out_rc"
    ;;
*)
    echo "unknown group $group" >&2
    exit 1
    ;;
esac

if [ $failures -ne 0 ]; then
    echo "--- event log:" >&2
    grep ReportEventW "$eventlog" >&2
    exit 1
fi
echo "$group: all checks passed"
