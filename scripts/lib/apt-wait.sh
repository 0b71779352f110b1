# Sourced by scripts/setup and the windows-* scripts: apt-get that waits for the package locks instead of failing.
# shellcheck shell=bash
#
# Another apt-get, or a new machine's first-boot upgrades, may hold the package locks for minutes. apt-get waits for
# dpkg's locks itself (DPkg::Lock::Timeout, apt 1.9.11 and later); the lock on the package lists that `update` takes
# has no such wait, so the update is tried again while another process holds it, until the same deadline.
# ZELMORA_APT_LOCK_WAIT (seconds, default 900) sets both.

apt_lock_wait=${ZELMORA_APT_LOCK_WAIT:-900}
apt_lock_options=(-o "DPkg::Lock::Timeout=$apt_lock_wait")
apt_sudo=()
[[ $(id -u) -ne 0 ]] && apt_sudo=(sudo)

# apt_wait_update NAME: `apt-get update`, NAME introducing what it says on standard error.
apt_wait_update() {
    local name=$1 output deadline=$((SECONDS + apt_lock_wait))
    while true; do
        if output=$("${apt_sudo[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
            apt-get "${apt_lock_options[@]}" update -qq 2>&1); then
            [[ -z $output ]] || printf '%s\n' "$output" >&2
            return 0
        fi
        if ! grep -q 'Could not get lock' <<<"$output" || ((SECONDS >= deadline)); then
            printf '%s\n' "$output" >&2
            return 1
        fi
        echo "$name: another program is updating the package lists; waiting for it" >&2
        sleep 5
    done
}

# apt_wait_install PACKAGE...: installs them without recommends, waiting for dpkg's locks.
apt_wait_install() {
    "${apt_sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get "${apt_lock_options[@]}" install -y -qq --no-install-recommends "$@" >&2
}
