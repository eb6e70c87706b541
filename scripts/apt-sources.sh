# Sourced by the scripts that need this machine's own apt sources.
# The apt source lines (of the type given: deb or deb-src) matching this
# machine's own apt sources: the URIs and suites of every "deb" entry in
# /etc/apt/sources.list, sources.list.d/*.list (one-line form) and
# sources.list.d/*.sources (deb822 form), with its signed-by key kept, main
# only. The repository itself names no package server.
apt_source_lines() {
  local type=${1:-deb-src}
  local etc=/etc/apt
  local f
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v type="$type" '
      /^[[:space:]]*deb[[:space:]]/ {
        line = $0; sub(/^[[:space:]]*deb[[:space:]]+/, "", line); opts = ""
        if (substr(line, 1, 1) == "[") {
          close_at = index(line, "]"); if (close_at == 0) next
          opts = substr(line, 1, close_at) " "; line = substr(line, close_at + 1)
        }
        n = split(line, w, /[[:space:]]+/); k = 0
        for (j = 1; j <= n; j++) if (w[j] != "") word[++k] = w[j]
        if (k >= 2) printf "%s %s%s %s main\n", type, opts, word[1], word[2]
      }' "$f"
  done
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v type="$type" '
      function flush() {
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no" && uris != "" && suites != "") {
          nu = split(uris, u, /[[:space:]]+/); ns = split(suites, su, /[[:space:]]+/)
          for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) if (u[a] != "" && su[b] != "")
            printf "%s %s%s %s main\n", type, (key == "" ? "" : "[signed-by=" key "] "), u[a], su[b]
        }
        types = ""; uris = ""; suites = ""; key = ""; enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        field = tolower($1); sub(/:$/, "", field); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suites = value
        else if (field == "signed-by") key = value
        else if (field == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done | awk '!seen[$0]++'
}


# The same lines for another release of this machine's distribution (type,
# release codename): the suites named after this machine's release (bookworm,
# bookworm-updates, bookworm-security) are named after that one instead.
apt_source_lines_for() {
  local type=$1 release=$2 own
  own=$( (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true)
  apt_source_lines "$type" | awk -v own="$own" -v rel="$release" '
    {
      if (own != "")
        for (i = 1; i <= NF; i++)
          if ($i == own || index($i, own "-") == 1) $i = rel substr($i, length(own) + 1)
      print
    }'
}

# The Debian releases the scripts make roots of: "Debian 12" for bookworm,
# "Debian 13" for trixie; fails for any other name.
debian_release_name() {
  case $1 in
    bookworm) echo "Debian 12" ;;
    trixie) echo "Debian 13" ;;
    *) return 1 ;;
  esac
}
