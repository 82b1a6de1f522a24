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
# wixl writes some of the tables otherwise than the source asks, and cannot express others, so the
# build corrects and completes them with msibuild afterwards:
# - an expandable registry value is stored as plain text: EventMessageFile gets its "#%" prefix
#   (REG_EXPAND_SZ) back;
# - Vital is dropped from ServiceInstall: the vital bit (0x8000) goes into ErrorControl, so that
#   a service that cannot be registered fails the installation;
# - a registry key that is to go at removal gets no "-" row: the event source's key gets one;
# - the key of a RegistryKey's values ends with a backslash, which a registry path may not: cut;
# - a file name is written long only: the executable's gets its short form;
# - Secure= is ignored: INSTALLDIR goes into SecureCustomProperties, so that a value given on the
#   command line of a managed or non-elevated launch reaches the installation;
# - a property-setting custom action is written with the no-impersonation bit and placed at the
#   end of the sequence, whatever After= says (and the action it follows loses its condition);
#   a deferred one that runs a program from a folder (Directory=) is not written at all: both
#   custom actions and their places in the sequence are inserted here.
# Then check.sh reads every table the package depends on back; a package that fails it is kept
# for a look, and the build fails.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=codes.sh
source "$HERE/codes.sh"
dist="$(cd "$1" && pwd)"
out="$2"
version="${3:-$(tr -d ' \r\n' <"$HERE/VERSION")}"
if ! version_code="$(version_code "$version")"; then
    echo "package: the version \"$version\" is not MAJOR.MINOR.BUILD (at most 127.255.65535)" >&2
    exit 1
fi

# wixl takes the files' sources relative to its working folder: the package's files are laid
# out in a staging folder of their own, under TMPDIR (the build tree's when make runs this).
stage="$(mktemp -d "${TMPDIR:-/tmp}/package.XXXXXX")"
cp "$dist/TovrinContentManager.exe" "$dist/KVERROR.dll" "$stage/"
printf '%s\r\n' "$version" >"$stage/version.txt"
code="$(product_code "$version")"
rm -f "$out"
mkdir -p "$(dirname "$out")"
(cd "$stage" && wixl -a x86 -D Version="$version" -D VersionCode="$version_code" -D ProductCode="$code" \
    -D ServiceName="$SERVICE" -D DisplayName="$DISPLAY_NAME" -D PackageKey="$PACKAGE_KEY" \
    -o package.msi "$HERE/TovrinContentManager.wxs")

msi="$stage/package.msi"
sql() { msibuild "$msi" -q "$1"; }
sql "UPDATE \`Registry\` SET \`Value\` = '#%[#TovrinContentManager.exe]' WHERE \`Name\` = 'EventMessageFile'"
sql "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`Name\` = '$SERVICE'"
for key in "$SOURCE_KEY" "$PACKAGE_KEY"; do
    sql "UPDATE \`Registry\` SET \`Key\` = '$key' WHERE \`Key\` = '$key\\'"
done
sql "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventSourceKey', 2, '$SOURCE_KEY', '-', 'ServiceExe')"
sql "UPDATE \`File\` SET \`FileName\` = '$EXE_FILENAME' WHERE \`File\` = 'TovrinContentManager.exe'"
sql "UPDATE \`Property\` SET \`Value\` = 'INSTALLDIR;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE \`Property\` = 'SecureCustomProperties'"
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('SetInstallLocation', $SET_PROPERTY_TYPE, 'ARPINSTALLLOCATION', '[INSTALLDIR]')"
sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('SetRecovery', $RECOVERY_TYPE, 'INSTALLDIR', '$RECOVERY_COMMAND')"
# Right after CostFinalize (1000), which resolves INSTALLDIR; between InstallServices (5800) and
# StartServices (5900).
sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('SetInstallLocation', 1001)"
sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('SetRecovery', '$RECOVERY_CONDITION', 5850)"

if ! "$HERE/check.sh" "$msi" "$version"; then
    echo "package: the package is kept in $msi" >&2
    exit 1
fi
mv "$msi" "$out"
rm -rf "$stage"
