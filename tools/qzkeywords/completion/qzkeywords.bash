# bash completion for qzkeywords: commands, options, file names, and keyword
# names from the user's keyword list (qzkeywords keywords --all).

_qzkeywords_list_keywords() {
  local word
  while IFS= read -r word; do
    [[ -n $word && $word == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
  done < <(qzkeywords -q keywords --all 2>/dev/null)
}

_qzkeywords() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()

  local commands="add remove list has favorite unfavorite is-favorite find used keywords keyword watch comment alert export import sync"
  local global="--json -q --quiet --help --version"

  # The command, its subcommand, and how many plain arguments come before
  # the word being completed.
  local i word command="" sub="" args=0 dashdash=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $dashdash == 0 && $word == -- ]]; then dashdash=1; continue; fi
    if [[ $dashdash == 0 && $word == -* ]]; then
      [[ $word == --out || $word == --localized || $word == --to || $word == --from ||
         $word == --places || $word == -j || $word == --jobs ]] && ((i++))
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
    add) opts+=" -r --recursive --to-list" ;;
    remove | list | favorite | unfavorite | is-favorite) opts+=" -r --recursive" ;;
    find) opts+=" -0 --null --untagged" ;;
    used) opts+=" -0 --null" ;;
    export) opts+=" --to --replace -r --recursive -n --dry-run -0 --null -j --jobs" ;;
    import) opts+=" --from -r --recursive -n --dry-run -0 --null -j --jobs" ;;
    sync) opts+=" --places -r --recursive -n --dry-run -0 --null -j --jobs" ;;
    keywords) opts+=" --visible --markable --all" ;;
    keyword) [[ $sub == add ]] && opts+=" --deletable --no-deletable --visible --no-visible --markable --no-markable --localized"
             [[ $sub == icon ]] && opts+=" --out" ;;
  esac
  if [[ $prev == --to || $prev == --from || $prev == --places ]]; then
    local done=${cur%,*}
    [[ $done == "$cur" ]] && done="" || done+=","
    COMPREPLY=($(compgen -P "$done" -W "xmp iptc sidecar xdg" -- "${cur##*,}"))
    return
  fi
  if [[ $prev == --out ]]; then
    COMPREPLY=($(compgen -f -X '!*.png' -- "$cur") $(compgen -d -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi

  case $command in
    add | remove | has)
      if ((args == 0)); then _qzkeywords_list_keywords; else COMPREPLY=($(compgen -f -- "$cur")); fi ;;
    find)
      if ((args == 0)) && [[ " ${COMP_WORDS[*]:1:COMP_CWORD-1} " != *" --untagged "* ]]; then
        _qzkeywords_list_keywords
      else COMPREPLY=($(compgen -d -- "$cur")); fi ;;
    used) COMPREPLY=($(compgen -d -- "$cur")) ;;
    list | favorite | unfavorite | is-favorite | export | import | sync) COMPREPLY=($(compgen -f -- "$cur")) ;;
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
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
  esac
}

complete -o filenames -F _qzkeywords qzkeywords
