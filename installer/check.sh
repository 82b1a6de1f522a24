#!/usr/bin/env bash
# Reads a built package's tables back and says where they are not what the package means to
# install: the one statement of the rows Windows Installer will act on. build.sh runs it on every
# package it builds, and the PE tests run it on the packages of the build and on damaged copies.
#
#   installer/check.sh <package .msi> <version>
#
# Prints one paragraph per failed check on stderr and exits 1; prints nothing and exits 0 when
# every check holds.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=codes.sh
source "$HERE/codes.sh"
msi="$1"
version="$2"
if ! version_code="$(version_code "$version")"; then
    echo "package: the version \"$version\" is not MAJOR.MINOR.BUILD (at most 127.255.65535)" >&2
    exit 1
fi
code="$(product_code "$version")"

failures=0
fail() {
    echo "package: $*" >&2
    failures=$((failures + 1))
}
# Every table read once: the rows of each, sorted, without the three lines of column names,
# types and keys.
declare -A table
for name in ServiceInstall ServiceControl Registry File AppSearch RegLocator LaunchCondition \
    Upgrade Component Property CustomAction InstallExecuteSequence; do
    if ! table[$name]="$(msiinfo export "$msi" "$name" | tail -n +4 | tr -d '\r' | LC_ALL=C sort)"; then
        fail "the $name table cannot be read"
    fi
done
rows() { if [ -n "${table[$1]}" ]; then printf '%s\n' "${table[$1]}"; fi; }
# expect_same <what> <expected> <actual>: both sorted lists of rows; a difference is shown.
expect_same() {
    if [ "$3" != "$2" ]; then
        fail "$1 is not as meant"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /' >&2 || true
    fi
}
# expect_rows <table> <row>...: the table's whole rows are these.
expect_rows() {
    expect_same "the $1 table" "$(printf '%s\n' "${@:2}" | LC_ALL=C sort)" "$(rows "$1")"
}
T=$'\t'

# ---- The service and its event source ----------------------------------------------------------
# Registered as -i registers it: own process (16), automatic start (2), LocalSystem (no account);
# error control normal (1) with the vital bit (0x8000), so that a service that cannot be
# registered fails the installation.
expect_rows ServiceInstall \
    "Service${T}$SERVICE${T}$SERVICE${T}16${T}2${T}32769${T}${T}${T}${T}${T}${T}ServiceExe${T}"
# 163: start at install (1), stop at install (2) and at removal (32), delete at removal (128),
# each waited for (1); never started at removal (16) nor deleted at install (8).
expect_rows ServiceControl "Service${T}$SERVICE${T}163${T}${T}1${T}ServiceExe"
# The event source as -i writes it ("#%" a REG_EXPAND_SZ, "#" a REG_DWORD; "-" alone deletes the
# key at removal) and the package's own key; nothing under the Perl key, the product's or any other.
expect_same "the Registry table" "$(printf '%s\n' \
    "2${T}$PACKAGE_KEY${T}InstallDir${T}[INSTALLDIR]${T}PackageKey" \
    "2${T}$PACKAGE_KEY${T}VersionCode${T}$version_code${T}PackageKey" \
    "2${T}$SOURCE_KEY${T}EventMessageFile${T}#%[#TovrinContentManager.exe]${T}ServiceExe" \
    "2${T}$SOURCE_KEY${T}TypesSupported${T}#7${T}ServiceExe" \
    "2${T}$SOURCE_KEY${T}-${T}${T}ServiceExe" | LC_ALL=C sort)" "$(rows Registry | cut -f2- | LC_ALL=C sort)"

# ---- What a package validation reads (ICE03) ------------------------------------------------------
# A file name that is not 8.3 is given as SHORT~1.EXT|long name; a registry key neither begins
# nor ends with a backslash.
short_char='[^]\\?|><:/*" +,;=.[]'
file_name="^${short_char}{1,8}(\\.${short_char}{1,3})?(\\|[^\\?|><:/*\"]+)?\$"
while IFS="$T" read -r file name; do
    if ! [[ "$name" =~ $file_name ]]; then
        fail "the File row $file names \"$name\", which is neither an 8.3 name nor SHORT~1.EXT|long name"
    fi
done < <(rows File | cut -f1,3)
expect_same "the File table (its names)" "$(printf '%s\n' \
    "KVERROR.dll${T}KVERROR.dll" "TovrinContentManager.exe${T}$EXE_FILENAME" \
    "version.txt${T}version.txt" | LC_ALL=C sort)" "$(rows File | cut -f1,3)"
while IFS="$T" read -r id key; do
    if [[ "$key" == \\* || "$key" == *\\ ]]; then
        fail "the Registry row $id has the key \"$key\", which begins or ends with a backslash"
    fi
done < <(rows Registry | cut -f1,3)

# ---- The searches and the refusals --------------------------------------------------------------
# A condition that tests a property no search sets, or a text wixl wrote otherwise, would never
# refuse anything.
expect_rows AppSearch \
    "INSTALLDIR${T}InstallDirSearch" "PACKAGEDIR${T}PackageDirSearch" \
    "PACKAGEVERSION${T}PackageVersionSearch" "SERVICEIMAGE${T}ServiceImageSearch"
# Each a raw value (2) under HKEY_LOCAL_MACHINE (2).
expect_rows RegLocator \
    "InstallDirSearch${T}2${T}$PACKAGE_KEY${T}InstallDir${T}2" \
    "PackageDirSearch${T}2${T}$PACKAGE_KEY${T}InstallDir${T}2" \
    "PackageVersionSearch${T}2${T}$PACKAGE_KEY${T}VersionCode${T}2" \
    "ServiceImageSearch${T}2${T}$SERVICE_KEY${T}ImagePath${T}2"
# Every refusal but the upgrade table's starts with "Installed OR", so that none of them blocks a
# removal or a repair. The refusal over an -i service tests PACKAGEDIR, which only the package's
# own key sets: INSTALLDIR may come from the command line.
newer='A newer version of Tovrin Content Manager is installed: remove it first to install this one.'
expect_rows LaunchCondition \
    "NOT WIX_DOWNGRADE_DETECTED${T}$newer" \
    "Installed OR NOT (INSTALLDIR >< \"%\")${T}The folder [INSTALLDIR] holds a %, which Windows would read in the service's path as an environment reference: choose a folder without one." \
    "Installed OR PACKAGEDIR OR NOT SERVICEIMAGE${T}The service $SERVICE is already registered, by TovrinContentManager.exe -i. Stop it and run TovrinContentManager.exe -u from its folder (the BINARY_PATH_NAME that sc qc shows) first, then install this package." \
    "Installed OR NOT PACKAGEVERSION OR PACKAGEVERSION <= \"$version_code\"${T}$newer"

# ---- Upgrades -----------------------------------------------------------------------------------
# A lower version is found to be removed (features migrated, 1), a higher one only detected (2).
expect_rows Upgrade \
    "{$UPGRADE_CODE}${T}${T}$version${T}${T}1${T}${T}WIX_UPGRADE_DETECTED" \
    "{$UPGRADE_CODE}${T}$version${T}${T}${T}2${T}${T}WIX_DOWNGRADE_DETECTED"
# The components keep the GUIDs the source gives them: the next version's shared components, the
# service among them, are then kept at an upgrade rather than removed and made again.
expected_components="$(grep -o '<Component Id="[^"]*" Guid="[^"]*"' "$HERE/TovrinContentManager.wxs" |
    sed -E 's/<Component Id="([^"]*)" Guid="([^"]*)"/\1\t{\2}/' | LC_ALL=C sort)"
if [ -z "$expected_components" ]; then
    fail "no component GUIDs found in the source"
fi
expect_same "the Component table (its GUIDs)" "$expected_components" "$(rows Component | cut -f1,2)"

# ---- Properties ---------------------------------------------------------------------------------
# The properties the server side of an installation may take from the command line or from the
# client: INSTALLDIR among them, or a managed or non-elevated launch drops it.
property() { rows Property | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }
for check in "ALLUSERS=1" "ProductVersion=$version" "ProductCode={$code}" \
    "UpgradeCode={$UPGRADE_CODE}" \
    "SecureCustomProperties=INSTALLDIR;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED"; do
    if [ "$(property "${check%%=*}")" != "${check#*=}" ]; then
        fail "the property ${check%%=*} is \"$(property "${check%%=*}")\", not \"${check#*=}\""
    fi
done
summary="$(msiinfo suminfo "$msi" | tr -d '\r')"
if ! grep -qx 'Template: Intel;1033' <<<"$summary"; then
    fail "the package is not marked 32-bit (Template Intel;1033)"
fi
# Windows Installer 2.0 is enough: the recovery goes through sc.exe, not through a table that
# would ask for 5.0.
if ! grep -qx 'Version: 200 (c8)' <<<"$summary"; then
    fail "the package does not ask for Windows Installer 2.0 (Version 200): $(grep '^Version:' <<<"$summary")"
fi

# ---- Custom actions and the order of the installation -------------------------------------------
# ARPINSTALLLOCATION is the install folder once costing has resolved it (a Property row would keep
# the literal "[INSTALLDIR]"); the service's recovery is set by sc.exe once the service is
# registered and before it starts, at installation and upgrade, never at removal.
expect_rows CustomAction \
    "SetInstallLocation${T}$SET_PROPERTY_TYPE${T}ARPINSTALLLOCATION${T}[INSTALLDIR]${T}" \
    "SetRecovery${T}$RECOVERY_TYPE${T}INSTALLDIR${T}$RECOVERY_COMMAND${T}"
sequence() { rows InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
condition() { rows InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $2 }'; }
if [ "$(condition SetRecovery)" != "$RECOVERY_CONDITION" ]; then
    fail "SetRecovery runs under \"$(condition SetRecovery)\", not \"$RECOVERY_CONDITION\""
fi
if [ -n "$(condition SetInstallLocation)" ]; then
    fail "SetInstallLocation runs under a condition: \"$(condition SetInstallLocation)\""
fi
# The old product is removed after the new one is in place, so that the components the two share
# (same GUIDs), the service among them, stay installed with what the service saved.
previous=""
for action in FindRelatedProducts AppSearch LaunchConditions CostFinalize SetInstallLocation \
    InstallValidate InstallInitialize StopServices DeleteServices RemoveRegistryValues \
    RemoveFiles InstallFiles WriteRegistryValues InstallServices SetRecovery StartServices \
    RegisterProduct PublishProduct InstallFinalize RemoveExistingProducts; do
    at="$(sequence "$action")"
    if ! [[ "$at" =~ ^[0-9]+$ ]]; then
        fail "$action is not scheduled (exactly once) in InstallExecuteSequence"
    elif [ -n "$previous" ] && [ "$at" -le "$(sequence "$previous")" ]; then
        fail "$action ($at) is not after $previous ($(sequence "$previous"))"
    fi
    previous="$action"
done

if [ "$failures" -ne 0 ]; then
    echo "package: $failures table check(s) failed in $msi" >&2
    exit 1
fi
