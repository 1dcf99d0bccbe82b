# bash completion for VerbamillChain: its options, the values of the options
# that take a fixed set (--format, --color, --letters, --binary, -r) and file
# names for the FILE arguments (inputs, -o, --plot, --files0-from,
# --stop-words). Works with and without the bash-completion package.

# Options offered for a word that starts with "-"; those ending in "=" take
# their value in the same word.
_verbamill_chain_options='-r --reducers -o --output -m --map-per-input -c --combine
  --no-combine
  -T --work-dir= --clean -t --top
  --format= --min-count --stop-words -j --threads -R --recursive -L --dereference-recursive
  --files0-from= -z --decompress --binary= -q --quiet -v --verbose --color= --plot --letters=
  -h --help --version'

# Puts the file names (and directories) that start with $1 into COMPREPLY;
# with $2, only files whose name ends in one of its extensions (given as
# case patterns, e.g. "[pP][nN][gG]").
_verbamill_chain_files() {
  local cur=$1 ext
  shift
  if [[ $# -eq 0 ]] && declare -F _filedir >/dev/null; then
    _filedir
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  if [[ $# -eq 0 ]]; then
    COMPREPLY+=($(compgen -f -- "$cur"))
    return
  fi
  COMPREPLY+=($(compgen -d -- "$cur"))
  for ext in "$@"; do
    COMPREPLY+=($(compgen -f -X "!*.$ext" -- "$cur"))
  done
}

# Puts into COMPREPLY the values of option $1 that start with $2.
_verbamill_chain_values() {
  local option=$1 cur=$2
  case $option in
    --format) COMPREPLY=($(compgen -W 'table tsv csv json' -- "$cur")) ;;
    --color) COMPREPLY=($(compgen -W 'auto always never' -- "$cur")) ;;
    --letters) COMPREPLY=($(compgen -W 'latin1 unicode' -- "$cur")) ;;
    --binary) COMPREPLY=($(compgen -W 'skip text' -- "$cur")) ;;
    -r | --reducers) COMPREPLY=($(compgen -W '1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16' -- "$cur")) ;;
    -o | --output) _verbamill_chain_files "$cur"; COMPREPLY+=($(compgen -W '-' -- "$cur")) ;;
    --files0-from) _verbamill_chain_files "$cur"; COMPREPLY+=($(compgen -W '-' -- "$cur")) ;;
    --stop-words) _verbamill_chain_files "$cur" ;;
    -T | --work-dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
    --plot) _verbamill_chain_files "$cur" '[pP][nN][gG]' '[sS][vV][gG]' ;;
    -t | --top | -j | --threads | --min-count) ;;  # a number of the user's choice
    *) return 1 ;;
  esac
  return 0
}

_verbamill_chain() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev='' before=''
  ((COMP_CWORD >= 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  ((COMP_CWORD >= 2)) && before=${COMP_WORDS[COMP_CWORD - 2]}

  # "--format=ts" arrives as the words "--format" "=" "ts" while "=" is in
  # COMP_WORDBREAKS (bash's default), as one word otherwise.
  if [[ $cur == = && $prev == --* ]]; then
    _verbamill_chain_values "$prev" ''
    return 0
  fi
  if [[ $prev == = && $before == --* ]]; then
    _verbamill_chain_values "$before" "$cur"
    return 0
  fi
  if [[ $cur == --*=* ]]; then
    local option=${cur%%=*}
    _verbamill_chain_values "$option" "${cur#*=}"
    local i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]="$option=${COMPREPLY[i]}"; done
    return 0
  fi

  # The value of an option given as the next word.
  case $prev in
    -r | --reducers | -o | --output | -t | --top | -j | --threads | --plot | -T | --work-dir | \
      --format | --color | --letters | --binary | --files0-from | --min-count | --stop-words)
      _verbamill_chain_values "$prev" "$cur"
      return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$_verbamill_chain_options" -- "$cur"))
    # An option that takes its value after "=" goes on without a space.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
  fi
  _verbamill_chain_files "$cur"
  return 0
}

complete -F _verbamill_chain VerbamillChain
