# Sourced by the windows-* scripts: where the cross SDK lives and how the cross tools are called.
# shellcheck shell=bash

windows_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
windows_dir="$windows_root/scripts/windows"
windows_triple=x86_64-w64-mingw32

# The SDK is keyed by what decides its contents: the source versions, the toolchain file and the compiler. Editing one
# library's recipe rebuilds only that step (each step stamps its own recipe); changing a version starts a new prefix.
windows_cache="${ZELMORA_WINDOWS_CACHE:-$HOME/.cache/zelmora}"
windows_sdk_key() {
    {
        cat "$windows_dir/sdk-versions"
        cat "$windows_root/cmake/mingw-w64-x86_64.cmake"
        "$windows_triple-g++-posix" --version 2>/dev/null | head -n1
    } | sha256sum | cut -c1-12
}
windows_prefix() { echo "$windows_cache/windows-sdk-$(windows_sdk_key)"; }

# Debian's bookworm has no wine64 on the PATH; the loader lives here.
windows_wine() {
    if [[ -x /usr/lib/wine/wine64 ]]; then
        echo /usr/lib/wine/wine64
    else
        command -v wine64 || command -v wine
    fi
}

# The package locks another install holds are waited for, as scripts/setup waits for them.
# shellcheck source=../lib/apt-wait.sh
source "$windows_root/scripts/lib/apt-wait.sh"

windows_need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]} == 0)) && return 0
    echo "windows: installing ${missing[*]}" >&2
    apt_wait_update windows || return 1
    apt_wait_install "${missing[@]}"
}
