#!/bin/sh
# Runs a command beside a private D-Bus system bus and Avahi daemon, inside new network and
# mount namespaces, so the advertisement can be browsed with the real avahi-browse without
# touching this machine's network or its own daemons.
#
#   avahi_namespace.sh WORKDIR COMMAND [ARGS...]
#
# The namespaces get loopback and one local link "lan0" (10.213.0.1/24, multicast on): a dummy
# interface where the kernel has them, else one end of a veth pair whose other end stays in
# the namespace. /run is a private tmpfs. Exit status 77 with one line on stdout means the
# environment could not be built (the caller skips); otherwise the command's status.
set -u
workdir=$1
shift

if [ "${ORBALUNE_AVAHI_NS_INNER:-}" != "1" ]; then
  for tool in unshare ip dbus-daemon avahi-daemon avahi-browse; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skip: $tool is not installed"; exit 77; }
  done
  unshare --net --mount --propagation private true 2>/dev/null ||
    { echo "skip: cannot create network and mount namespaces (unshare needs root)"; exit 77; }
  ORBALUNE_AVAHI_NS_INNER=1 exec unshare --net --mount --propagation private sh "$0" "$workdir" "$@"
fi

skip() { echo "skip: $*"; exit 77; }

ip link set lo up || skip "cannot bring loopback up"
if ip link add lan0 type dummy 2>/dev/null; then
  link="dummy"
elif ip link add lan0 type veth peer name lan1 2>/dev/null; then
  link="veth"
  ip link set lan1 up || skip "cannot bring the veth peer up"
else
  skip "neither a dummy interface nor a veth pair can be created here"
fi
ip link set lan0 multicast on up || skip "cannot enable multicast on lan0"
ip addr add 10.213.0.1/24 dev lan0 || skip "cannot give lan0 an address"

mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
mkdir -p /run/avahi-daemon /run/dbus

cat >"$workdir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$workdir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF

cat >"$workdir/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lan0
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
EOF

dbus-daemon --config-file="$workdir/bus.conf" --nofork --nopidfile >"$workdir/dbus.log" 2>&1 &
dbus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$workdir/system_bus_socket"
avahi_pid=""
cleanup() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null
  kill "$dbus_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

i=0
until [ -S "$workdir/system_bus_socket" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && skip "dbus-daemon did not start: $(tr '\n' ' ' <"$workdir/dbus.log")"
  sleep 0.1
done

avahi-daemon -f "$workdir/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$workdir/avahi.log" 2>&1 &
avahi_pid=$!
i=0
until avahi-browse -t -p _orbalune-probe._tcp >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$avahi_pid" 2>/dev/null; then
    skip "avahi-daemon did not start: $(tail -n 5 "$workdir/avahi.log" | tr '\n' ' ')"
  fi
  sleep 0.1
done
# The daemon answers before it has established its own host name; wait for that too.
i=0
until grep -q "Server startup complete" "$workdir/avahi.log"; do
  i=$((i + 1))
  [ $i -gt 100 ] && skip "avahi-daemon did not finish starting: $(tail -n 5 "$workdir/avahi.log" | tr '\n' ' ')"
  sleep 0.1
done

echo "namespace ready (lan0 is a $link interface)"
"$@"
status=$?
exit $status
