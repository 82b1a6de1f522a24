# The package's fixed names and codes, and the two derived from its version; sourced by build.sh,
# which writes them into the package, and by check.sh, which expects them there.

# The service's name and display name and the package's key, from the one list of the product's
# names (which the tests and the Wine scripts read as well); the keys below HKEY_LOCAL_MACHINE.
source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/product_names.env"
UPGRADE_CODE=5B0B8A3E-6C1D-4F0E-9B57-2A9E0C41D7A3
SERVICE="$SERVICE_NAME"
SOURCE_KEY='SYSTEM\CurrentControlSet\Services\EventLog\Application\'"$SERVICE"
PACKAGE_KEY="${PACKAGE_KEY#HKLM\\}"
SERVICE_KEY='SYSTEM\CurrentControlSet\Services\'"$SERVICE"
# The executable's name in the File table: its short form first, since it is not an 8.3 name.
EXE_FILENAME='TOVRIN~1.EXE|TovrinContentManager.exe'
# The service's recovery: restart after 60 s at the first and the second failure, nothing at the
# third and later ones (the control manager repeats the last action for every failure after
# the listed ones), the failure count back to 0 after a day without failure.
RECOVERY_COMMAND="\"[SystemFolder]sc.exe\" failure \"$SERVICE\" reset= 86400 actions= restart/60000/restart/60000//0"
# Custom action types: 51 sets a property; 34 runs an executable from a folder with a command
# line, here deferred (0x400), as LocalSystem rather than as the installing user (0x800), and
# with its exit code ignored (0x40), so that an sc.exe that fails does not fail the installation.
SET_PROPERTY_TYPE=51
RECOVERY_TYPE=$((34 | 0x40 | 0x400 | 0x800))
RECOVERY_CONDITION='NOT (REMOVE="ALL")'

# version_code <version>: MAJOR.MINOR.BUILD as one number of ten digits with its leading zeros,
# or nothing (status 1) for a version Windows Installer does not take. Windows Installer compares
# versions as MAJOR (to 255), MINOR (to 255) and BUILD (to 65535); a launch condition compares the
# ten digits as a text: texts of one length compare as their numbers do, and nothing rests on
# how large an integer a condition may hold.
version_code() {
    if ! [[ "$1" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] ||
        [ "${BASH_REMATCH[1]}" -gt 127 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] ||
        [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
        return 1
    fi
    printf '%010d' $(((10#${BASH_REMATCH[1]} << 24) | (10#${BASH_REMATCH[2]} << 16) | 10#${BASH_REMATCH[3]}))
}

# product_code <version>: a name-based (SHA-1, version 5) UUID of the version in the upgrade
# code's namespace, so that every build of one version is the same product.
product_code() {
    local hex
    hex="$({ printf '%s' "${UPGRADE_CODE//-/}" | xxd -r -p; printf '%s' "$1"; } | sha1sum)"
    hex="${hex:0:32}"
    hex="${hex:0:12}5${hex:13:3}$(printf '%x' $(((0x${hex:16:1} & 0x3) | 0x8)))${hex:17}"
    hex="${hex^^}"
    printf '%s-%s-%s-%s-%s' "${hex:0:8}" "${hex:8:4}" "${hex:12:4}" "${hex:16:4}" "${hex:20:12}"
}
