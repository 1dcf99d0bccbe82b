# bash completion for VerbamillMPI: its options, the values of the options
# that take a fixed set (--format, --color, --letters, --binary) and file
# names for the FILE arguments (inputs, -o, --files0-from, --stop-words).
# Works with and without the bash-completion package.
#
# VerbamillMPI is usually started as "mpirun -n N VerbamillMPI ...", and
# bash completes a command line by its first word: this completes the
# program's options where VerbamillMPI is the command itself; after mpirun,
# bash's default completion (of file names) applies.

# Options offered for a word that starts with "-"; those ending in "=" take
# their value in the same word.
_verbamill_mpi_options='-o --output -t --top --format= --min-count --stop-words -R --recursive
  -L --dereference-recursive --files0-from= -z --decompress --binary= -q --quiet -v --verbose
  --color= --letters= -h --help --version'

# Puts the file names (and directories) that start with $1 into COMPREPLY.
_verbamill_mpi_files() {
  local cur=$1
  if declare -F _filedir >/dev/null; then
    _filedir
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY+=($(compgen -f -- "$cur"))
}

# Puts into COMPREPLY the values of option $1 that start with $2; status 1
# for an option that takes no value.
_verbamill_mpi_values() {
  local option=$1 cur=$2
  case $option in
    --format) COMPREPLY=($(compgen -W 'table tsv csv json' -- "$cur")) ;;
    --color) COMPREPLY=($(compgen -W 'auto always never' -- "$cur")) ;;
    --letters) COMPREPLY=($(compgen -W 'latin1 unicode' -- "$cur")) ;;
    --binary) COMPREPLY=($(compgen -W 'skip text' -- "$cur")) ;;
    -o | --output | --files0-from)
      _verbamill_mpi_files "$cur"
      COMPREPLY+=($(compgen -W '-' -- "$cur"))
      ;;
    --stop-words) _verbamill_mpi_files "$cur" ;;
    -t | --top | --min-count) ;;  # a number of the user's choice
    *) return 1 ;;
  esac
  return 0
}

_verbamill_mpi() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev='' before=''
  ((COMP_CWORD >= 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  ((COMP_CWORD >= 2)) && before=${COMP_WORDS[COMP_CWORD - 2]}

  # "--format=ts" arrives as the words "--format" "=" "ts" while "=" is in
  # COMP_WORDBREAKS (bash's default), as one word otherwise.
  if [[ $cur == = && $prev == --* ]]; then
    _verbamill_mpi_values "$prev" ''
    return 0
  fi
  if [[ $prev == = && $before == --* ]]; then
    _verbamill_mpi_values "$before" "$cur"
    return 0
  fi
  if [[ $cur == --*=* ]]; then
    local option=${cur%%=*}
    _verbamill_mpi_values "$option" "${cur#*=}"
    local i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]="$option=${COMPREPLY[i]}"; done
    return 0
  fi

  # The value of an option given as the next word.
  case $prev in
    -o | --output | -t | --top | --format | --color | --letters | --binary | --files0-from | \
      --min-count | --stop-words)
      _verbamill_mpi_values "$prev" "$cur"
      return 0
      ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$_verbamill_mpi_options" -- "$cur"))
    # An option that takes its value after "=" goes on without a space.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
  fi
  _verbamill_mpi_files "$cur"
  return 0
}

complete -F _verbamill_mpi VerbamillMPI
