# Sourced by the install tests of the programs beyond qtu: installs a build
# tree into a fresh prefix and checks what a program brings, its --help, its
# manual page and its bash completion.
#
#   . installed_program.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
# sets work (removed at exit), prefix, docsrc and fail; then
#   check_installed_program NAME USAGE SECTION...
#   check_completions FUNCTION [PATH] <<CASES   (lines "words|wanted words ")
set -u

cmake=$1 build=$2 config=$3 docsrc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$work/prefix
install_args=(--install "$build" --prefix "$prefix")
[[ -n $config ]] && install_args+=(--config "$config")
"$cmake" "${install_args[@]}" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install did not succeed" >&2
    exit 1
}

# The program, its usage, its page (sections as rendered) and its
# completion, which bash-completion loads by the command's name: sourced
# here, its function registered for the command.
check_installed_program() {
    local name=$1 usage_part=$2
    shift 2
    program=$prefix/bin/$name
    [[ -x $program ]] || fail "bin/$name missing or not executable"
    local usage
    usage=$("$program" --help)
    [[ $? == 0 && $usage == "Usage: "*"$usage_part"* ]] ||
        fail "installed $name --help says '$usage'"
    page=$prefix/share/man/man1/$name.1.gz
    gzip -dc "$page" 2>/dev/null | cmp -s - "$docsrc/$name.1" ||
        fail "share/man/man1/$name.1.gz missing or not the source page compressed"
    completion=$prefix/share/bash-completion/completions/$name
    cmp -s "$completion" "$docsrc/qtu.bash-completion" ||
        fail "share/bash-completion/completions/$name missing or not the completion script"
    if command -v man >/dev/null; then
        local warnings rendered section
        warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man --warnings on $name.1: $warnings"
        rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
        for section in "$@"; do
            grep -qx "$section" <<<"$rendered" || fail "$name.1 has no section $section"
        done
    else
        echo "man is not installed: manual page checks skipped"
    fi
    . "$completion"
    local function=_${name//-/_}
    [[ $(complete -p "$name" 2>/dev/null) == "complete -F $function $name" ]] ||
        fail "the completion registers no function for $name"
}

# Each case on standard input, "words|wanted words " (a trailing space in
# words completes a new word), through the completion function, with PATH
# set to the given value where one is given.
check_completions() {
    local function=$1 path=${2:-$PATH} words want got
    local -a argv
    while IFS='|' read -r words want; do
        read -ra argv <<<"$words"
        [[ $words == *" " ]] && argv+=("")
        got=$(
            COMP_WORDS=("${argv[@]}")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMPREPLY=()
            PATH=$path "$function"
            ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
        )
        [[ $got == "$want" ]] || fail "completing '$words': '$got', want '$want'"
    done
}
