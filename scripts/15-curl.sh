# libcurl for the native build, from Debian's own curl source: the OpenSSL flavour, as
# Debian's libcurl4 is, with only what the updater uses (HTTP and HTTPS with HTTP/2 through
# nghttp2, and FILE). Debian's libcurl4 also brings in Kerberos, LDAP, SASL, libssh2,
# librtmp with GnuTLS, libidn2, libpsl, brotli and zstd, whose pages cost the updater about
# 3.5 MiB of memory for nothing it calls. Built once into build/deps/linux as a static
# library over the system's OpenSSL and nghttp2; a stamp file says it is complete.

LINUX_DEPS_DIR="$ROOT/build/deps/linux"
# Bump when the way libcurl is built changes, so that an old copy is rebuilt.
LINUX_DEPS_STAMP="$LINUX_DEPS_DIR/.complete-1"

# The CA bundle and folder are the ones Debian's libcurl4 is built with, so that the
# system's certificate store is trusted exactly as before. The threaded resolver is
# Debian's choice too, and so are the hardening flags of its package builds.
LINUX_CURL_OPTIONS=(
    --disable-shared --enable-static --with-pic --disable-manual
    --enable-threaded-resolver --with-openssl --with-nghttp2
    --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
    --disable-dict --disable-ftp --disable-gopher --disable-imap --disable-ldap
    --disable-ldaps --disable-mqtt --disable-pop3 --disable-rtsp --disable-smb --disable-smtp
    --disable-telnet --disable-tftp
    --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth --disable-negotiate-auth
    --disable-aws --disable-tls-srp
    --without-brotli --without-gssapi --without-libgsasl --without-libidn2 --without-libpsl
    --without-librtmp --without-libssh --without-libssh2 --without-zlib --without-zstd
)

ensure_native_curl() {
    [ -f "$LINUX_DEPS_STAMP" ] && return 0
    ensure_deb_src
    echo "dev: building libcurl from Debian's source for the native build (once)" >&2
    local started=$SECONDS work
    rm -rf "$LINUX_DEPS_DIR"
    mkdir -p "$LINUX_DEPS_DIR"
    work=$(mktemp -d "$ROOT/build/deps/linux-src.XXXXXX")
    download_newest_source "$work" curl || return 1
    (cd "$work" && dpkg-source --no-check -x curl_*.dsc curl >/dev/null) || return 1
    (
        cd "$work/curl" || exit 1
        # Debian's last two patches turn the tree into its GnuTLS and NSS flavours; its
        # build takes them back out for the OpenSSL one, and so does this.
        patch -R -p1 -s <debian/patches/99_nss.patch &&
            patch -R -p1 -s <debian/patches/90_gnutls.patch &&
            autoreconf -fi >autoreconf.log 2>&1 &&
            ./configure --prefix="$LINUX_DEPS_DIR" "${LINUX_CURL_OPTIONS[@]}" \
                CFLAGS="$(dpkg-buildflags --get CFLAGS)" \
                CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" >configure.log 2>&1 &&
            make -C lib -j "$JOBS" >make.log 2>&1 &&
            make -C lib install >install.log 2>&1 &&
            make -C include install >>install.log 2>&1
    ) || { echo "dev: building libcurl failed; logs in $work/curl" >&2; return 1; }
    rm -rf "$work"
    touch "$LINUX_DEPS_STAMP"
    echo "dev: libcurl built in $((SECONDS - started)) s" >&2
}
