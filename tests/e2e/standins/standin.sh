# Shared by the stand-in tools of the virtual board: appends one line per
# call to $Z540_STANDIN_LOG, the tool's name and then each argument, all
# separated by tabs; a tab, newline or backslash inside an argument is
# written as \t, \n or \\ so that every call stays on one line.
standin_log() {
    local line=$1 arg
    shift
    for arg in "$@"; do
        arg=${arg//\\/\\\\}
        arg=${arg//$'\t'/\\t}
        arg=${arg//$'\n'/\\n}
        line+=$'\t'$arg
    done
    [ -n "${Z540_STANDIN_LOG:-}" ] && printf '%s\n' "$line" >>"$Z540_STANDIN_LOG"
    return 0
}

# True when the stand-in runs inside the virtual board's own network
# namespace: only there may it change the kernel's network state.
in_board_namespace() {
    [ -n "${Z540_BOARD_NETNS:-}" ] && [ "$(ip netns identify 2>/dev/null)" = "$Z540_BOARD_NETNS" ]
}

# Keeps a copy of every package file named among the arguments in the
# directory "installed" beside the log, as the tool found it.
standin_keep_packages() {
    local arg kept
    [ -n "${Z540_STANDIN_LOG:-}" ] || return 0
    kept=$(dirname "$Z540_STANDIN_LOG")/installed
    for arg in "$@"; do
        case "$arg" in
        *.deb) [ -f "$arg" ] && mkdir -p "$kept" && cp -- "$arg" "$kept/" ;;
        esac
    done
    return 0
}
