# Bash completion for vellora: verbs, their second words, service names, settings keys,
# device facts, the SELECTION words and each verb's options (--json after any verb). Installed by `cmake --install` into
# share/bash-completion/completions/vellora; or `source tools/vellora/vellora.bash`.

_vellora()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local verbs="device share menu screen tap home lock unlock rotate settings notes reminders pasteboard log demo help sample-archive view"
    local services="Twitter Facebook SinaWeibo TencentWeibo Mail Message Notes Reminders"
    local selection="--text --text-file --web --page-url --charset --webarchive --image --url --no-copy"
    local facts="cfVersion screenScale idiom language locale clock locked frontAppOrientation socialAccounts composerTextLimit.Twitter composerTextLimit.Facebook composerTextLimit.SinaWeibo composerTextLimit.TencentWeibo canSendMail canSendText canSendAttachments remindersAccess"
    # What every verb takes after its words.
    local common="--json --help"
    local keys="AMPluginEnabled-VLTwitter AMPluginEnabled-VLFacebook AMPluginEnabled-VLSinaWeibo AMPluginEnabled-VLTencentWeibo AMPluginEnabled-VLMail AMPluginEnabled-VLMessages AMPluginEnabled-VLNotes AMPluginEnabled-VLReminders VelloraImages VelloraURLs"

    case $prev in
    --root | --web | --webarchive | --image | --text-file | --screenshot | sample-archive)
        COMPREPLY=($(compgen -f -- "$cur"))
        return ;;
    --text | --page-url | --url | --charset | --port)
        return ;;
    esac

    # The verb: the first word that is no global option.
    local i verb="" second=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --json) ;;
        --root) ((i++)) ;;
        *) if [[ -z $verb ]]; then verb=${COMP_WORDS[i]}; elif [[ -z $second ]]; then second=${COMP_WORDS[i]}; fi ;;
        esac
    done

    case $verb in
    "") COMPREPLY=($(compgen -W "$verbs --json --root --help --version" -- "$cur")) ;;
    help)
        case $second in
        "") COMPREPLY=($(compgen -W "$verbs" -- "$cur")) ;;
        device) COMPREPLY=($(compgen -W "start stop status reset set get" -- "$cur")) ;;
        settings) COMPREPLY=($(compgen -W "set unset" -- "$cur")) ;;
        pasteboard) COMPREPLY=($(compgen -W "set clear" -- "$cur")) ;;
        esac ;;
    device)
        if [[ -z $second ]]; then COMPREPLY=($(compgen -W "start stop status reset set get --help" -- "$cur"))
        elif [[ $second == set || $second == get ]] && [[ $prev == "$second" ]]; then COMPREPLY=($(compgen -W "$facts" -- "$cur"))
        else COMPREPLY=($(compgen -W "$common" -- "$cur"))
        fi ;;
    share)
        if [[ -z $second ]]; then COMPREPLY=($(compgen -W "$services $common" -- "$cur"))
        else COMPREPLY=($(compgen -W "$selection --progress --no-wait $common" -- "$cur")); fi ;;
    menu) COMPREPLY=($(compgen -W "$selection $common" -- "$cur")) ;;
    tap) [[ -z $second ]] && COMPREPLY=($(compgen -W "post cancel send $common" -- "$cur")) || COMPREPLY=($(compgen -W "$common" -- "$cur")) ;;
    rotate) [[ -z $second ]] && COMPREPLY=($(compgen -W "1 2 3 4 $common" -- "$cur")) || COMPREPLY=($(compgen -W "$common" -- "$cur")) ;;
    settings)
        if [[ -z $second ]]; then COMPREPLY=($(compgen -W "set unset $common" -- "$cur"))
        elif [[ $prev == set || $prev == unset ]]; then COMPREPLY=($(compgen -W "$keys" -- "$cur"))
        elif [[ $second == set ]] && [[ $prev == AMPluginEnabled-* ]]; then COMPREPLY=($(compgen -W "true false" -- "$cur"))
        else COMPREPLY=($(compgen -W "$common" -- "$cur"))
        fi ;;
    pasteboard)
        if [[ -z $second ]]; then COMPREPLY=($(compgen -W "set clear restore $common" -- "$cur"))
        elif [[ $second == set ]]; then COMPREPLY=($(compgen -W "$selection $common" -- "$cur"))
        else COMPREPLY=($(compgen -W "$common" -- "$cur")); fi ;;
    view) COMPREPLY=($(compgen -W "--port --screenshot $common" -- "$cur")) ;;
    demo) COMPREPLY=($(compgen -W "--keep $common" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "$common" -- "$cur")) ;;
    esac
}
complete -F _vellora vellora
