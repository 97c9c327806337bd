#!/usr/bin/env bash
# Runs ejabberd as a stand-in FCM connection server for the push client's tests, inside the network
# namespace the caller made: direct TLS on 127.0.0.1:5235 (ciphers DEFAULT@SECLEVEL=0, so TLS 1.0 is
# served), the domain fcm.test with the certificate of the test's CA, and the sender registered.
#
#   ejabberd_fcm.sh DIR start SENDER KEY    (DIR holds server.pem and server.key)
#   ejabberd_fcm.sh DIR stop
set -euo pipefail
dir=$1
action=$2
ctl=(ejabberdctl --config-dir "$dir/ejabberd" --spool "$dir/ejabberd/spool" --logs "$dir/ejabberd/logs"
     --node ejabberd@localhost)
case "$action" in
  start)
    mkdir -p "$dir/ejabberd/spool" "$dir/ejabberd/logs"
    cat "$dir/server.pem" "$dir/server.key" > "$dir/ejabberd/server.pem"
    cat > "$dir/ejabberd/ejabberd.yml" <<CONFIG
hosts:
  - "fcm.test"
loglevel: debug
certfiles:
  - "$dir/ejabberd/server.pem"
listen:
  -
    port: 5235
    ip: "127.0.0.1"
    module: ejabberd_c2s
    tls: true
    ciphers: "DEFAULT@SECLEVEL=0"
    protocol_options:
      - "no_sslv3"
    max_stanza_size: 1048576
auth_method: internal
access_rules:
  c2s:
    allow: all
modules:
  mod_disco: {}
CONFIG
    echo "EJABBERD_PID_PATH=$dir/ejabberd/ejabberd.pid" > "$dir/ejabberd/ejabberdctl.cfg"
    : > "$dir/ejabberd/inetrc"
    # ejabberd runs as its own user.
    chmod 755 "$dir"
    chown -R ejabberd: "$dir/ejabberd"
    "${ctl[@]}" start
    for _ in $(seq 1 240); do
      if "${ctl[@]}" status >/dev/null 2>&1; then
        "${ctl[@]}" register "$3" fcm.test "$4"
        exit 0
      fi
      sleep 0.25
    done
    echo "ejabberd did not start" >&2
    exit 1
    ;;
  stop)
    "${ctl[@]}" stop >/dev/null 2>&1 || true
    "${ctl[@]}" stopped >/dev/null 2>&1 || true
    # Erlang's port mapper outlives the node; it would keep the namespace alive.
    epmd -kill >/dev/null 2>&1 || true
    ;;
esac
