#!/bin/sh
# Stands in for zarnovm in packages that need no real client: reports how it was started and
# behaves as VM_MODE asks.
echo "vm started with $1"
echo "cert=${SSL_CERT_FILE-unset}"
case "${VM_MODE:-ok}" in
  exit3) exit 3 ;;
  signal) kill -KILL $$ ;;
  wait) : > "$VM_READY"; while [ ! -e "$VM_GO" ]; do sleep 0.05; done ;;
esac
exit 0
