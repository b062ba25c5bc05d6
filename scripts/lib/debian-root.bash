# Clean Debian roots for building and checking in a given release, sourced by scripts/package,
# scripts/check-package and scripts/test-in-root. Linux only, as root; needs mmdebstrap and
# Debian's mirror.

# The releases a package is built for; the first is the default.
debian_suites="bookworm trixie"

# check_suite SUITE: exits with one line unless SUITE is one of debian_suites.
check_suite() {
  case " $debian_suites " in
    *" $1 "*) ;;
    *) echo "$(basename "$0"): --suite is one of: $debian_suites (not $1)" >&2; exit 2 ;;
  esac
}

# Folders bound into a root, most recent last, so that they are released in reverse.
root_mounts=()

# root_bind ROOT FOLDER...: each FOLDER of this machine appears at the same path in ROOT.
root_bind() {
  local root="$1" folder
  shift
  for folder in "$@"; do
    mkdir -p "$root$folder"
    mount --bind "$folder" "$root$folder"
    root_mounts+=("$root$folder")
  done
}

# root_bind_system ROOT: what programs in ROOT expect of a running system.
root_bind_system() { root_bind "$1" /proc /sys /dev /dev/pts /dev/shm; }

root_unmount_all() {
  local i
  for ((i = ${#root_mounts[@]} - 1; i >= 0; i--)); do
    umount "${root_mounts[i]}" || umount -l "${root_mounts[i]}"
  done
  root_mounts=()
}

# root_remove ROOT: never deletes through a bind mount that an earlier, killed run left behind.
root_remove() {
  local root="$1"
  if grep -q " $root[/ ]" /proc/mounts; then
    grep " $root[/ ]" /proc/mounts | awk '{print $2}' | sort -r | xargs -r -n1 umount -l
  fi
  ! grep -q " $root[/ ]" /proc/mounts || { echo "$(basename "$0"): $root is still mounted" >&2; exit 1; }
  rm -rf --one-file-system "$root"
}

# root_make SUITE ROOT: a minimal root of SUITE (apt and what it needs) with this machine's name
# servers.
root_make() {
  mmdebstrap --variant=apt --quiet "$1" "$2"
  cp -L /etc/resolv.conf "$2/etc/resolv.conf"
}

# Where in a root the sources are copied and commands run; a package build and a test run use
# different folders, so that they can share a root at the same time.
root_sources=/src

# root_copy_sources REPO ROOT: the files of the working tree that git keeps or would keep, in
# ROOT's sources folder (a build there leaves this machine's tree alone).
root_copy_sources() {
  rm -rf --one-file-system "$2$root_sources"
  mkdir -p "$2$root_sources"
  git -C "$1" ls-files -z --cached --others --exclude-standard |
    (cd "$1" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$1" --null -T - -cf - | tar -C "$2$root_sources" -xf -
}

# build_root SUITE: the root where SUITE's packages are built and its tests run, made once and
# kept in /var/tmp/orvalesta-roots/SUITE (ORVALESTA_ROOTS names another folder); each use brings
# its packages up to what scripts/install-deps names. Prints the root's path.
build_root() {
  local suite="$1" roots="${ORVALESTA_ROOTS:-/var/tmp/orvalesta-roots}"
  local root="$roots/$suite"
  mkdir -p "$roots"
  if [ ! -e "$root/.orvalesta-root" ]; then
    echo "$(basename "$0"): making a $suite root in $root (a few minutes)" >&2
    root_remove "$root"
    root_make "$suite" "$root" >&2
    touch "$root/.orvalesta-root"
  fi
  root_trust_host_certificates "$root"
  echo "$root"
}

# Where a root keeps this machine's certificate authorities.
root_host_certificates=/etc/orvalesta-host-certificates.pem

# root_trust_host_certificates ROOT: what this machine trusts, for npm in ROOT too (a proxy that
# inspects TLS, as schools and companies run, signs with an authority only this machine knows).
root_trust_host_certificates() {
  local bundle=/etc/ssl/certs/ca-certificates.crt
  if [ -f "$bundle" ]; then
    cp -L "$bundle" "$1$root_host_certificates"
  else
    rm -f "$1$root_host_certificates"
  fi
}

# root_run ROOT COMMAND...: COMMAND as root inside ROOT, in its sources folder, with a plain
# environment.
root_run() {
  local root="$1"
  shift
  local trusted=()
  [ -f "$root$root_host_certificates" ] && trusted=(NODE_EXTRA_CA_CERTS="$root_host_certificates")
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${trusted[@]+"${trusted[@]}"} \
    sh -c 'cd "$0" && exec "$@"' "$root_sources" "$@"
}
