# shellcheck shell=bash
# Helpers shared by the deployment checks; sourced, not run. Expects $WORK (a scratch folder
# that the caller removes) and leaves every process it starts in $STARTED for stop_started.

STARTED=()

# free_ports N: N loopback TCP ports that were free a moment ago, one a line.
free_ports() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# wait_for TIMEOUT_S CMD...: runs CMD every 50 ms until it succeeds; fails after TIMEOUT_S.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

health_ok() {  # health_ok URL [curl options]: the relay's /health answer came back
  local url=$1
  shift
  [ "$(curl -s --max-time 5 "$@" "$url")" = '{"status":"ok"}' ]
}

# start_relay BINARY PORT LOG: the relay on 127.0.0.1:PORT, standard error to LOG; returns
# once /health answers.
start_relay() {
  env -i "$1" -addr 127.0.0.1 -port "$2" 2>"$3" &
  STARTED+=($!)
  wait_for 10 health_ok "http://127.0.0.1:$2/health" || {
    echo "relay on port $2 did not come up:" >&2
    cat "$3" >&2
    return 1
  }
}

# stop_started: ends every process started here, by its id, and reaps it.
stop_started() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  STARTED=()
}

# nginx_site FILE OUT CERT KEY LOG_DIR SED-EXPRESSIONS...: the site deploy/nginx/FILE as
# shipped, written to OUT with CERT and KEY as its certificate and key, LOG_DIR as its log
# folder and 127.0.0.1:PORT in place of port 443 (PORT is for the expressions to replace, as
# are the upstream's addresses).
nginx_site() {
  local file=$1 out=$2 cert=$3 key=$4 dir=$5 root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  shift 5
  sed -e "s|listen 443 ssl;|listen 127.0.0.1:PORT ssl;|" -e '/listen \[::\]:443 ssl;/d' \
    -e "s|/etc/ssl/certs/relay.example.org.pem|$cert|" \
    -e "s|/etc/ssl/private/relay.example.org.key|$key|" \
    -e "s|/var/log/nginx/|$dir/|" "$@" "$root/deploy/nginx/$file" >"$out" || return 1
  if sed 's/#.*//' "$out" | grep -Eq 'listen 443|:844[345];|/etc/ssl|/var/log'; then
    echo "$file: not all replaced" >&2
    return 1
  fi
}

# start_nginx DIR SITE...: nginx in the foreground with DIR as its prefix and these site
# files; returns once its configuration has been checked and it has started.
start_nginx() {
  local n=$1 site includes=""
  shift
  for site in "$@"; do includes+="  include $site;"$'\n'; done
  cat >"$n/nginx.conf" <<CONF
worker_processes 2;
pid $n/nginx.pid;
error_log $n/error.log;
events { worker_connections 512; }
http {
  access_log $n/access.log;
  client_body_temp_path $n/body;
  proxy_temp_path $n/proxy;
  fastcgi_temp_path $n/fastcgi;
  uwsgi_temp_path $n/uwsgi;
  scgi_temp_path $n/scgi;
$includes}
CONF
  nginx -t -p "$n" -c "$n/nginx.conf" >"$n/t.log" 2>&1 || { cat "$n/t.log" >&2; return 1; }
  nginx -p "$n" -c "$n/nginx.conf" -g 'daemon off;' 2>>"$n/error.log" &
  STARTED+=($!)
}
