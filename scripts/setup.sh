#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped without touching the network.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build ccache mold pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libxml2-dev zlib1g-dev libpng-dev libjpeg-dev
  libicu-dev icu-devtools libboost-context-dev libsqlite3-dev sqlite3 libdw-dev
  tzdata locales media-types gdb clang libclang-rt-14-dev microsocks unicode-data bzip2 socat testssl.sh
  dnsmasq-base python3-dnslib rbldnsd dnsutils publicsuffix qprint python3-pyasn1 ldap-utils python3-ldap3 slapd
  libxml2-utils python3-html5lib python3-lxml python3-feedparser
  curl dovecot-imapd dovecot-lmtpd isync dovecot-pop3d mpop offlineimap3 neomutt tmux
  python3-dkim opendkim-tools iproute2 python3-aiosmtpd
  lftp vsftpd fetchmail getmail6
  cadaver litmus rclone
  nginx-light wrk apache2-utils apache2 lighttpd lighttpd-mod-openssl
  python3-requests python3-requests-oauthlib python3-oauthlib
  chromium chromium-driver python3-selenium
  python3-slixmpp prosody sendxmpp
  python3-icu python3-dateutil python3-icalendar python3-vobject python3-caldav radicale vdirsyncer khal khard
  libpython3.11-testsuite python3-flufl.bounce
  mpack ripmime sharutils macutils tnef
  c-icap libc-icap-mod-virus-scan clamav-daemon
  nodejs
  imagemagick python3-pil file libjpeg-turbo-progs pngcheck libpng-tools giflib-tools netpbm
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  postfix swaks msmtp
  python3-h2 nghttp2-client nghttp2-server python3-jwt python3-zeep
  haproxy
)
# The IMAP4 client test runs imapflow under nodejs. Some nodejs builds bring npm along; Debian's
# own nodejs needs its npm package.
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
# One query for all of them (a query per package took half a minute on a busy machine).
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null || true)
missing=()
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # postfix (its postmap is the name-translation bench's peer) needs no mail configuration here.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
