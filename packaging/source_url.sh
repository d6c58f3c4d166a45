# The source URL an image may carry in its org.opencontainers.image.source
# label, from what a clone calls its origin. Sourced by packaging/image.sh.
#
#   source_url TEXT   prints the URL, or nothing when TEXT is none
#
# Only URLs count: https://, http://, ssh:// and the scp-like user@host:path
# of git. A local path (a clone of a clone has one as its origin) says
# nothing to whoever pulls the image. A password or token in the URL stays
# out of the label, which anyone who can pull the image can read; so does a
# user name in an http(s) URL.
source_url() {
  local text=$1 scheme rest authority path user
  [[ $text =~ ^[^[:space:]]+$ ]] || return 0
  case $text in
    https://* | http://* | ssh://*)
      scheme=${text%%://*}
      rest=${text#*://}
      authority=${rest%%/*}
      path=${rest:${#authority}}
      user=
      if [[ $authority == *@* ]]; then
        user=${authority%@*}
        authority=${authority##*@}
        user=${user%%:*}
      fi
      [[ -n $authority ]] || return 0
      if [[ $scheme == ssh && -n $user ]]; then
        echo "ssh://$user@$authority$path"
      else
        echo "$scheme://$authority$path"
      fi
      ;;
    *://*) ;;
    *)
      # git's scp-like form, user@host:path; its user is a login name, never a secret.
      if [[ $text =~ ^[A-Za-z0-9._-]+@[A-Za-z0-9.-]+:.+$ ]]; then
        echo "$text"
      fi
      ;;
  esac
}
