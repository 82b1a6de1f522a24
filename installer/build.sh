#!/usr/bin/env bash
# Builds the installer package of the service from TovrinContentManager.wxs beside this script,
# then reads its tables back and fails when they are not what the package means to install.
#
#   installer/build.sh <dist folder> <output .msi> [<version>]
#
# The version is installer/VERSION's unless given (the upgrade tests build a higher one into
# the build tree). The product code is derived from the version alone, so every build of one
# version is the same product; the upgrade code never changes.
#
# wixl writes some of the tables otherwise than the source asks, so the build corrects them
# with msibuild afterwards:
# - an expandable registry value is stored as plain text: EventMessageFile gets its "#%" prefix
#   (REG_EXPAND_SZ) back;
# - Vital is dropped from ServiceInstall: the vital bit (0x8000) goes into ErrorControl, so that
#   a service that cannot be registered fails the installation;
# - a registry key that is to go at removal gets no "-" row: the event source's key gets one.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dist="$(cd "$1" && pwd)"
out="$2"
version="${3:-$(tr -d ' \r\n' <"$HERE/VERSION")}"

UPGRADE_CODE=5B0B8A3E-6C1D-4F0E-9B57-2A9E0C41D7A3
SERVICE='Tovrin Content Manager'
SOURCE_KEY='SYSTEM\CurrentControlSet\Services\EventLog\Application\Tovrin Content Manager'
PACKAGE_KEY='SOFTWARE\Tovrin Systems\Tovrin Content Manager Package'

# Windows Installer compares versions as MAJOR (to 255), MINOR (to 255) and BUILD (to 65535);
# the package keeps the same as one number of ten digits with its leading zeros, which a launch
# condition compares as a text: texts of one length compare as their numbers do, and nothing
# rests on how large an integer a condition may hold.
if ! [[ "$version" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] ||
    [ "${BASH_REMATCH[1]}" -gt 127 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] ||
    [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
    echo "package: the version \"$version\" is not MAJOR.MINOR.BUILD (at most 127.255.65535)" >&2
    exit 1
fi
version_code=$(printf '%010d' $(((10#${BASH_REMATCH[1]} << 24) | (10#${BASH_REMATCH[2]} << 16) | 10#${BASH_REMATCH[3]})))

# A name-based (SHA-1, version 5) UUID of the version in the upgrade code's namespace.
product_code() {
    local hex
    hex="$({ printf '%s' "${UPGRADE_CODE//-/}" | xxd -r -p; printf '%s' "$1"; } | sha1sum)"
    hex="${hex:0:32}"
    hex="${hex:0:12}5${hex:13:3}$(printf '%x' $(((0x${hex:16:1} & 0x3) | 0x8)))${hex:17}"
    hex="${hex^^}"
    printf '%s-%s-%s-%s-%s' "${hex:0:8}" "${hex:8:4}" "${hex:12:4}" "${hex:16:4}" "${hex:20:12}"
}

# wixl takes the files' sources relative to its working folder: the package's files are laid
# out in a staging folder of their own, under TMPDIR (the build tree's when make runs this).
stage="$(mktemp -d "${TMPDIR:-/tmp}/package.XXXXXX")"
cp "$dist/TovrinContentManager.exe" "$dist/KVERROR.dll" "$stage/"
printf '%s\r\n' "$version" >"$stage/version.txt"
code="$(product_code "$version")"
rm -f "$out"
mkdir -p "$(dirname "$out")"
(cd "$stage" && wixl -a x86 -D Version="$version" -D VersionCode="$version_code" -D ProductCode="$code" \
    -o package.msi "$HERE/TovrinContentManager.wxs")

msi="$stage/package.msi"
msibuild "$msi" -q "UPDATE \`Registry\` SET \`Value\` = '#%[#TovrinContentManager.exe]' WHERE \`Name\` = 'EventMessageFile'"
msibuild "$msi" -q "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`Name\` = '$SERVICE'"
msibuild "$msi" -q "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventSourceKey', 2, '$SOURCE_KEY', '-', 'ServiceExe')"

# ---- The read-back: every row the package depends on, as meant -------------------------------
failures=0
rows() { msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r' | LC_ALL=C sort; }
# expect_same <what> <expected> <actual>: both sorted lists of rows; a difference is shown.
expect_same() {
    if [ "$3" != "$2" ]; then
        echo "package: $1 is not as meant" >&2
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /' >&2 || true
        failures=$((failures + 1))
    fi
}
# expect_rows <table> <row>...: the table's whole rows are these.
expect_rows() {
    expect_same "the $1 table" "$(printf '%s\n' "${@:2}" | LC_ALL=C sort)" "$(rows "$1")"
}
T=$'\t'
expect_rows ServiceInstall \
    "Service${T}$SERVICE${T}$SERVICE${T}16${T}2${T}32769${T}${T}${T}${T}${T}${T}ServiceExe${T}"
# 163: start at install (1), stop at install (2) and at removal (32), delete at removal (128).
expect_rows ServiceControl "Service${T}$SERVICE${T}163${T}${T}1${T}ServiceExe"
registry="$(rows Registry | cut -f2- | LC_ALL=C sort)"
expected_registry="$(printf '%s\n' \
    "2${T}$PACKAGE_KEY\\${T}InstallDir${T}[INSTALLDIR]${T}PackageKey" \
    "2${T}$PACKAGE_KEY\\${T}VersionCode${T}$version_code${T}PackageKey" \
    "2${T}$SOURCE_KEY\\${T}EventMessageFile${T}#%[#TovrinContentManager.exe]${T}ServiceExe" \
    "2${T}$SOURCE_KEY\\${T}TypesSupported${T}#7${T}ServiceExe" \
    "2${T}$SOURCE_KEY${T}-${T}${T}ServiceExe" | LC_ALL=C sort)"
expect_same "the Registry table" "$expected_registry" "$registry"
# The searches and the refusals: a condition that tests a property no search sets, or a text
# wixl wrote otherwise, would never refuse anything.
expect_rows AppSearch \
    "INSTALLDIR${T}InstallDirSearch" "PACKAGEDIR${T}PackageDirSearch" \
    "PACKAGEVERSION${T}PackageVersionSearch" "SERVICEIMAGE${T}ServiceImageSearch"
expect_rows RegLocator \
    "InstallDirSearch${T}2${T}$PACKAGE_KEY${T}InstallDir${T}2" \
    "PackageDirSearch${T}2${T}$PACKAGE_KEY${T}InstallDir${T}2" \
    "PackageVersionSearch${T}2${T}$PACKAGE_KEY${T}VersionCode${T}2" \
    "ServiceImageSearch${T}2${T}SYSTEM\\CurrentControlSet\\Services\\$SERVICE${T}ImagePath${T}2"
conditions="$(rows LaunchCondition | cut -f1 | LC_ALL=C sort)"
expected_conditions="$(printf '%s\n' \
    'NOT WIX_DOWNGRADE_DETECTED' \
    'Installed OR NOT (INSTALLDIR >< "%")' \
    'Installed OR PACKAGEDIR OR NOT SERVICEIMAGE' \
    "Installed OR NOT PACKAGEVERSION OR PACKAGEVERSION <= \"$version_code\"" | LC_ALL=C sort)"
expect_same "the LaunchCondition table" "$expected_conditions" "$conditions"
# A lower version is found to be removed (features migrated), a higher one only detected.
expect_rows Upgrade \
    "{$UPGRADE_CODE}${T}${T}$version${T}${T}1${T}${T}WIX_UPGRADE_DETECTED" \
    "{$UPGRADE_CODE}${T}$version${T}${T}${T}2${T}${T}WIX_DOWNGRADE_DETECTED"
# The components keep the GUIDs the source gives them: the next version's shared components,
# the service among them, are then kept at an upgrade rather than removed and made again.
components="$(rows Component | cut -f1,2 | LC_ALL=C sort)"
expected_components="$(grep -o '<Component Id="[^"]*" Guid="[^"]*"' "$HERE/TovrinContentManager.wxs" |
    sed -E 's/<Component Id="([^"]*)" Guid="([^"]*)"/\1\t{\2}/' | LC_ALL=C sort)"
if [ -z "$expected_components" ]; then
    echo "package: no component GUIDs found in the source" >&2
    failures=$((failures + 1))
fi
expect_same "the Component table (its GUIDs)" "$expected_components" "$components"
property() { rows Property | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }
for check in "ALLUSERS=1" "ProductVersion=$version" "ProductCode={$code}" \
    "UpgradeCode={$UPGRADE_CODE}"; do
    if [ "$(property "${check%%=*}")" != "${check#*=}" ]; then
        echo "package: the property ${check%%=*} is \"$(property "${check%%=*}")\", not \"${check#*=}\"" >&2
        failures=$((failures + 1))
    fi
done
if ! msiinfo suminfo "$msi" | grep -qx 'Template: Intel;1033'; then
    echo "package: the package is not marked 32-bit (Template Intel;1033)" >&2
    failures=$((failures + 1))
fi
# The old product is removed after the new one is in place, so that the components the two
# share (same GUIDs), the service among them, stay installed with what the service saved.
sequence() { rows InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
if [ -z "$(sequence RemoveExistingProducts)" ] ||
    [ "$(sequence RemoveExistingProducts)" -le "$(sequence InstallFinalize)" ]; then
    echo "package: RemoveExistingProducts ($(sequence RemoveExistingProducts)) is not after InstallFinalize ($(sequence InstallFinalize))" >&2
    failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
    echo "package: $failures table check(s) failed; the package is kept in $msi" >&2
    exit 1
fi
mv "$msi" "$out"
rm -rf "$stage"
