# The product's layout in a prefix, the one place its folders and log are written down, and
# its laying out for the bench and the soak (the demo lays it out step by step, from these
# names): sourced after prefix.sh. The end-to-end tests' harness runs it as a program for the
# interpreter's part, in folders of each test's choosing (at the end of this file).
#
# wp_layout_product copies the service into C:\Program Files\Tovrin, the stand-in interpreter
# (fakeperl.exe, built from tools/programs/fakeperl.c, as perl.exe, which records how it was
# started in fakeperl.log beside itself and sleeps until it is killed) into C:\Perl\bin, three
# placeholder scripts into C:\Program Files\Quenvar Content Manager, writes the product's and
# the interpreter's registry keys, and creates the service "Tovrin Content Manager" (demand
# start) with the control manager. With an argument, it also creates the reference service
# "refsvc" (refsvc.exe, built from tools/bench/refsvc.c).
# With WP_SPAWN=1, sdr.pl begins with "spawn": the stand-in interpreter running it then starts a
# process of its own, as a script's system() would.

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    source "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" || exit 2
fi
# The service's name, its executable and the two keys it reads come from the one list of them.
source "$WP_ROOT/tests/support/product_names.env"
WP_PRODUCT_DIR='C:\Program Files\Tovrin'
WP_SCRIPTS_DIR='C:\Program Files\Quenvar Content Manager'
WP_PERL_DIR='C:\Perl\bin'
WP_PERL_LOG='C:\Perl\bin\fakeperl.log'
WP_SERVICE="$SERVICE_NAME"
WP_EXE="$EXE_NAME"
WP_PRODUCT_KEY="$PRODUCT_KEY"
WP_PERL_KEY="$PERL_KEY"
WP_REFERENCE='refsvc'

# The stand-in interpreter as perl.exe in <perl folder>, the three placeholder scripts in
# <scripts folder> (sdr.pl begins with "spawn" under WP_SPAWN=1), and the product's and the
# interpreter's keys naming the two folders.
wp_layout_interpreter() {
    local scripts perl script
    scripts="$(wp_unix "$1")"
    perl="$(wp_unix "$2")"
    mkdir -p "$scripts" "$perl" || return 1
    cp "$WP_TOOLS/fakeperl.exe" "$perl/perl.exe" || return 1
    for script in sdr qdaemon ftpd; do
        printf '# %s.pl: placeholder script.\r\nsleep;\r\n' "$script" >"$scripts/$script.pl"
    done
    if [ "${WP_SPAWN:-}" = 1 ]; then
        printf 'spawn\r\n' >"$scripts/sdr.pl"
    fi
    wp_wine reg add "$WP_PRODUCT_KEY" /v InstallPath /t REG_SZ /d "$1" /f >/dev/null || return 1
    wp_wine reg add "$WP_PERL_KEY" /v BIN /t REG_SZ /d "$2" /f >/dev/null
}

wp_layout_product() {
    local product
    product="$(wp_unix "$WP_PRODUCT_DIR")"
    mkdir -p "$product" || return 1
    cp "$WP_DIST/$WP_EXE" "$WP_DIST/KVERROR.dll" "$WP_TOOLS/refsvc.exe" "$product/" || return 1
    wp_layout_interpreter "$WP_SCRIPTS_DIR" "$WP_PERL_DIR" || return 1
    wp_tool svcctl create "$WP_SERVICE" "\"$WP_PRODUCT_DIR\\$WP_EXE\"" >/dev/null || return 1
    if [ $# -gt 0 ]; then
        wp_tool svcctl create "$WP_REFERENCE" "\"$WP_PRODUCT_DIR\\refsvc.exe\"" >/dev/null ||
            return 1
    fi
}

# The machine the figures come from.
wp_machine() {
    printf 'machine: %s cores (nproc), %s; %s; Linux %s\n' "$(nproc)" \
        "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" \
        "$(wine --version 2>/dev/null)" "$(uname -r)"
}

# Run as a program by the end-to-end tests' harness, on the prefix of WP_DIR:
#   WP_DIR=<folder> layout.sh interpreter <scripts folder> <perl folder>
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ "${1:-}" != interpreter ] || [ $# != 3 ]; then
        echo "usage: WP_DIR=<folder> layout.sh interpreter <scripts folder> <perl folder>" >&2
        exit 2
    fi
    wp_layout_interpreter "$2" "$3" || { echo "layout.sh: cannot lay out the interpreter" >&2; exit 1; }
fi
