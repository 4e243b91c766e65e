# Shared by the scripts that use clang: finding a clang++ new enough, and installing one from the
# Debian packages. Sourced, not run.
MIN_CLANG=16

# Prints the newest clang++ on the PATH whose major version is at least MIN_CLANG.
find_clang() {
  local best="" best_major=0 candidate major
  for candidate in clang++ $(compgen -c clang++- | sort -u); do
    command -v "$candidate" >/dev/null 2>&1 || continue
    major=$("$candidate" -dumpversion 2>/dev/null | cut -d. -f1)
    [[ "$major" =~ ^[0-9]+$ ]] || continue
    if [ "$major" -ge "$MIN_CLANG" ] && [ "$major" -gt "$best_major" ]; then
      best=$candidate
      best_major=$major
    fi
  done
  [ -n "$best" ] && echo "$best"
}

# Installs clang-16 (what Debian 12 offers), else the distribution's default clang when that is
# new enough (Debian 13 has no clang-16). Fails when neither is on offer.
install_clang() {
  local sudo="" pkg version major
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  for pkg in clang-16 clang; do
    version=$(apt-cache policy "$pkg" 2>/dev/null | awk '/Candidate:/ {print $2}')
    [ -n "$version" ] && [ "$version" != "(none)" ] || continue
    major=${version#*:}
    major=${major%%[.~+-]*}
    [[ "$major" =~ ^[0-9]+$ ]] && [ "$major" -ge "$MIN_CLANG" ] || continue
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$pkg"
    return 0
  done
  echo "no clang ${MIN_CLANG} or newer among the Debian packages" >&2
  return 1
}
