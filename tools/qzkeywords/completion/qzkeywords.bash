# bash completion for qzkeywords: commands, options, file names, and keyword
# names from the user's keyword list (qzkeywords keywords --all).
# Nothing of the line being completed is run or expanded: words are
# compared as text, and only fixed word lists go through compgen -W.

# The word being completed as the command will receive it: quotes and
# backslashes taken off by hand (never by eval).
_qzkeywords_dequote() {
  local word=$1 out="" c quote=""
  local i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ -n $quote ]]; then
      if [[ $c == "$quote" ]]; then quote=""
      elif [[ $quote == '"' && $c == \\ && $((i + 1)) -lt ${#word} ]]; then ((i++)); out+=${word:i:1}
      else out+=$c; fi
    elif [[ $c == "'" || $c == '"' ]]; then quote=$c
    elif [[ $c == \\ ]]; then ((i++)); out+=${word:i:1}
    else out+=$c; fi
  done
  printf '%s' "$out"
}

# Keywords of the list that begin with the word, each escaped once for the
# shell (bash puts them on the line as given).
_qzkeywords_list_keywords() {
  local word
  compopt +o filenames 2>/dev/null
  while IFS= read -r word; do
    [[ -n $word && $word == "$qcur"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
  done < <(qzkeywords -q keywords --all 2>/dev/null)
}

# Files (or, with -d, folders) that begin with the word; bash escapes them
# (-o filenames), and a name with spaces stays one word.
_qzkeywords_files() {
  local kind=${1:--f} name
  compopt -o filenames 2>/dev/null
  while IFS= read -r name; do
    COMPREPLY+=("$name")
  done < <(compgen "$kind" -- "$qcur")
}

_qzkeywords() {
  local cur prev qcur
  cur=${COMP_WORDS[COMP_CWORD]}
  qcur=$(_qzkeywords_dequote "$cur")
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()

  local commands="add remove list has favorite unfavorite is-favorite set clear copy rename merge find used keywords keyword watch comment alert export import sync help"
  local global="--json -q --quiet --help --version"

  # The command, its subcommand, and how many plain arguments come before
  # the word being completed.
  local i word command="" sub="" args=0 dashdash=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $dashdash == 0 && $word == -- ]]; then dashdash=1; continue; fi
    if [[ $dashdash == 0 && $word == -* ]]; then
      [[ $word == --out || $word == --localized || $word == --to || $word == --from ||
         $word == --places || $word == -j || $word == --jobs || $word == -k ||
         $word == --keyword || $word == --into ]] && ((i++))
      continue
    fi
    if [[ -z $command ]]; then command=$word
    elif [[ -z $sub && ( $command == keyword || $command == comment ||
             ( $command == keywords && $word == reset ) ) ]]; then sub=$word
    else ((args++)); fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi

  local opts="--help --json -q --quiet"
  case $command in
    add) opts+=" -k --keyword -r --recursive --folders -n --dry-run --to-list" ;;
    remove) opts+=" -k --keyword -r --recursive --folders -n --dry-run" ;;
    list) opts+=" -r --recursive -0 --null" ;;
    favorite | unfavorite) opts+=" -r --recursive --folders -n --dry-run" ;;
    is-favorite) opts+=" -r --recursive" ;;
    set) opts+=" -k --keyword -r --recursive --folders -n --dry-run" ;;
    clear) opts+=" -r --recursive --folders -n --dry-run" ;;
    copy) opts+=" --from --replace -r --recursive --folders -n --dry-run" ;;
    rename | merge) opts+=" -r --recursive --folders --files-only -n --dry-run"; [[ $command == merge ]] && opts+=" -k --keyword --into" ;;
    find) opts+=" -0 --null --untagged" ;;
    used) opts+=" -0 --null" ;;
    export) opts+=" --to --replace -r --recursive -n --dry-run -0 --null -j --jobs" ;;
    import) opts+=" --from -r --recursive -n --dry-run -0 --null -j --jobs" ;;
    sync) opts+=" --places -r --recursive -n --dry-run -0 --null -j --jobs" ;;
    keywords) opts+=" --visible --markable --all" ;;
    keyword) [[ $sub == add ]] && opts+=" --deletable --no-deletable --visible --no-visible --markable --no-markable --localized"
             [[ $sub == remove ]] && opts+=" --force"
             [[ $sub == icon ]] && opts+=" --out" ;;
  esac
  if [[ ( $command == export || $command == import || $command == sync ) &&
        ( $prev == --to || $prev == --from || $prev == --places ) ]]; then
    local done=${cur%,*}
    [[ $done == "$cur" ]] && done="" || done+=","
    COMPREPLY=($(compgen -P "$done" -W "xmp iptc sidecar xdg" -- "${cur##*,}"))
    return
  fi
  if [[ $prev == --out || $prev == --from ]] && [[ $command != import ]]; then
    _qzkeywords_files -f
    return
  fi
  if [[ $prev == -k || $prev == --keyword || $prev == --into ]]; then
    _qzkeywords_list_keywords
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi

  case $command in
    add | remove | has)
      if ((args == 0)) && [[ " ${COMP_WORDS[*]} " != *" -k "* && " ${COMP_WORDS[*]} " != *" --keyword "* ]]; then
        _qzkeywords_list_keywords
      else _qzkeywords_files -f; fi ;;
    rename)
      if ((args < 2)); then _qzkeywords_list_keywords; else _qzkeywords_files -f; fi ;;
    merge)
      if [[ " ${COMP_WORDS[*]:1:COMP_CWORD-1} " == *" --into "* ]]; then _qzkeywords_files -f
      else _qzkeywords_list_keywords; fi ;;
    find)
      if ((args == 0)) && [[ " ${COMP_WORDS[*]:1:COMP_CWORD-1} " != *" --untagged "* ]]; then
        _qzkeywords_list_keywords
      else _qzkeywords_files -d; fi ;;
    used) _qzkeywords_files -d ;;
    list | favorite | unfavorite | is-favorite | set | clear | copy | export | import | sync) _qzkeywords_files -f ;;
    help) ((args == 0)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    keywords) [[ -z $sub ]] && COMPREPLY=($(compgen -W "reset" -- "$cur")) ;;
    keyword)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "info add remove show hide icon" -- "$cur"))
      elif ((args == 0)) && [[ $sub != add ]]; then
        _qzkeywords_list_keywords
      fi ;;
    comment)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "get set append block" -- "$cur"))
      elif ((args == 0)); then
        _qzkeywords_files -f
      fi ;;
  esac
}

complete -F _qzkeywords qzkeywords
