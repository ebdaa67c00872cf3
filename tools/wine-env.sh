# Wine for the Windows tests. Source it from bash, then start and stop Wine:
#
#   source tools/wine-env.sh
#   wine_start                  # prefix made once, persistent server, services warm
#   ctest --preset windows      # or wine some.exe > out.log 2>&1
#   wine_stop                   # also run on exit: wine_start sets an EXIT trap
#
# Variables (set before sourcing to override):
#   VAV_WINEPREFIX       the prefix; default build/windows/wineprefix in this repo.
#                        Give each concurrent user a prefix of its own.
#   VAV_WINE_DEBUG       WINEDEBUG for every wine call of the caller; default -all.
#   VAV_WINE_SERVICE_DEBUG
#                        WINEDEBUG of the warm-up command, which services started
#                        later inherit together with its output; default
#                        -all,+eventlog,fixme+advapi so that every ReportEventW
#                        shows up in the daemons log as
#                          fixme:advapi:ReportEventW (handle,type,category,id,...)
#                          err:/warn:/trace:eventlog:ReportEventW L"insertion string"
# Exported for callers:
#   WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
#   VAV_WINE_DAEMONS_LOG the file that receives the output of Wine's services and
#                        of every service started under this server.
#
# Redirect the output of every wine call to a file: a pipe on a cold server can
# hang. A caller with an EXIT trap of its own calls wine_stop from it; wine_start
# only sets its trap when none is set.

vav_wine_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${VAV_WINEPREFIX:-$vav_wine_repo/build/windows/wineprefix}
export WINEARCH=win64
export WINEDEBUG=${VAV_WINE_DEBUG:--all}
# No Mono or Gecko installer dialogs: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="
export VAV_WINE_DAEMONS_LOG=${WINEPREFIX%/}.daemons.log
vav_wine_service_debug=${VAV_WINE_SERVICE_DEBUG:--all,+eventlog,fixme+advapi}
unset DISPLAY WAYLAND_DISPLAY

# Creates the prefix on first use (about 15 seconds).
wine_prefix() {
    if [ -f "$WINEPREFIX/system.reg" ]; then
        return 0
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    echo "wine: creating $WINEPREFIX"
    if ! wineboot -i >"${WINEPREFIX%/}.boot.log" 2>&1; then
        echo "wine: wineboot failed, see ${WINEPREFIX%/}.boot.log" >&2
        return 1
    fi
    # wineboot returns before the registry reaches the disk.
    wineserver -w
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine: $WINEPREFIX was not created, see ${WINEPREFIX%/}.boot.log" >&2
        return 1
    fi
}

# Starts a persistent server and Wine's own services with the service debug
# channels, so that services started later report into VAV_WINE_DAEMONS_LOG.
wine_start() {
    wine_prefix || return 1
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    if ! wineserver -p; then
        echo "wine: wineserver did not start" >&2
        return 1
    fi
    if ! WINEDEBUG=$vav_wine_service_debug wine cmd /c exit 0 >"$VAV_WINE_DAEMONS_LOG" 2>&1 </dev/null; then
        echo "wine: warm-up failed, see $VAV_WINE_DAEMONS_LOG" >&2
        wine_stop
        return 1
    fi
    if [ -z "$(trap -p EXIT)" ]; then
        trap wine_stop EXIT
    fi
}

# Ends every Wine process of this prefix and waits until they are gone.
wine_stop() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
