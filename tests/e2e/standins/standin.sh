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
