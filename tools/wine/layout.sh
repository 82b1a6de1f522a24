# The product's layout in a prefix, the one place its folders, log and service name are
# written down, and its laying out for the bench and the soak (the demo lays it out step by
# step, from these names): sourced after prefix.sh, not run.
#
# wp_layout_product copies the service into C:\Program Files\Tovrin, the stand-in interpreter
# (tools/fakeperl.exe as perl.exe, which records how it was started in fakeperl.log beside
# itself and sleeps until it is killed) into C:\Perl\bin, three placeholder scripts into
# C:\Program Files\Quenvar Content Manager, writes the product's and the interpreter's registry
# keys, and creates the service "Tovrin Content Manager" (demand start) with the control
# manager. With an argument, it also creates the reference service "refsvc" (tools/refsvc.exe).
# With WP_SPAWN=1, sdr.pl begins with "spawn": the stand-in interpreter running it then starts a
# process of its own, as a script's system() would.
WP_PRODUCT_DIR='C:\Program Files\Tovrin'
WP_SCRIPTS_DIR='C:\Program Files\Quenvar Content Manager'
WP_PERL_DIR='C:\Perl\bin'
WP_PERL_LOG='C:\Perl\bin\fakeperl.log'
WP_SERVICE='Tovrin Content Manager'
WP_REFERENCE='refsvc'

wp_layout_product() {
    local product scripts perl script
    product="$(wp_unix "$WP_PRODUCT_DIR")"
    scripts="$(wp_unix "$WP_SCRIPTS_DIR")"
    perl="$(wp_unix "$WP_PERL_DIR")"
    mkdir -p "$product" "$scripts" "$perl" || return 1
    cp "$WP_DIST/TovrinContentManager.exe" "$WP_DIST/KVERROR.dll" "$WP_TOOLS/refsvc.exe" \
        "$product/" || return 1
    cp "$WP_TOOLS/fakeperl.exe" "$perl/perl.exe" || return 1
    for script in sdr qdaemon ftpd; do
        printf '# %s.pl: placeholder script.\r\nsleep;\r\n' "$script" >"$scripts/$script.pl"
    done
    if [ "${WP_SPAWN:-}" = 1 ]; then
        printf 'spawn\r\n' >"$scripts/sdr.pl"
    fi
    wp_wine reg add 'HKLM\SOFTWARE\Tovrin Systems\Quenvar Content Manager\UserInfo' \
        /v InstallPath /t REG_SZ /d "$WP_SCRIPTS_DIR" /f >/dev/null || return 1
    wp_wine reg add 'HKLM\SOFTWARE\ActiveWare\Perl5' /v BIN /t REG_SZ /d "$WP_PERL_DIR" /f \
        >/dev/null || return 1
    wp_tool svcctl create "$WP_SERVICE" "\"$WP_PRODUCT_DIR\\TovrinContentManager.exe\"" \
        >/dev/null || return 1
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
