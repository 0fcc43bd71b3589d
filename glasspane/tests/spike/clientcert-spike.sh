#!/bin/bash
# Which way makes Qt WebEngine offer the desktop's client certificate (P-521,
# self-signed, ECDSA with SHA-1)? Prints one row per server x protocol x way:
#   way a: the profile's in-memory client certificate store
#   way b: an NSS database in $HOME/.pki/nssdb
# Usage (build first: ninja -C build phonesim clientcertprobe):
#   QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 \
#       glasspane/tests/spike/clientcert-spike.sh build
# (the sandbox switch only when running as root).
set -uo pipefail
build="$(cd "${1:?build folder}" && pwd)"
probe="$build/tests/clientcertprobe"
phonesim="$build/bin/phonesim"
work="$(mktemp -d)"
servers=()
cleanup() {
    for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"

# The desktop's identity as Courierd makes it, a server identity, a foreign CA.
openssl ecparam -name secp521r1 -genkey -noout -out desktop.key 2>/dev/null
chmod 600 desktop.key
openssl req -x509 -new -key desktop.key -sha1 -days 8760 -subj /CN=tessel \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign,nonRepudiation,digitalSignature \
    -out desktop.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 \
    -subj /CN=127.0.0.1 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
    -subj /CN=Other-CA 2>/dev/null
mkdir -p home-a home-b/.pki/nssdb
certutil -N -d sql:home-b/.pki/nssdb --empty-password
openssl pkcs12 -export -in desktop.pem -inkey desktop.key -name desktop -passout pass: \
    -out desktop.p12
pk12util -i desktop.p12 -d sql:home-b/.pki/nssdb -W "" >/dev/null
printf 'openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls12\n[tls12]\nMaxProtocol = TLSv1.2\n' >tls12.cnf

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# row SERVER-LABEL PROTOCOL URL-PATH LOG -- SERVER COMMAND...
row() {
    local label="$1" protocol="$2" path="$3" log="$4"
    shift 5
    local port
    port="$(free_port)"
    "${@//PORT/$port}" >"$log" 2>&1 &
    servers+=($!)
    wait_port "$port" || { echo "$label: server did not start"; return; }
    for way in a b; do
        local answer start
        start="$(stat -c %s "$log")"
        if [[ $way == a ]]; then
            answer="$(HOME="$work/home-a" "$probe" --cert desktop.pem --key desktop.key \
                --url "https://127.0.0.1:$port$path" 2>/dev/null | tail -1)"
        else
            answer="$(HOME="$work/home-b" "$probe" --url "https://127.0.0.1:$port$path" \
                2>/dev/null | tail -1)"
        fi
        local why
        why="$(tail -c +$((start + 1)) "$log" |
            grep -aoE 'peer did not return a certificate|wrong curve|not the desktop.s: refused' |
            tail -1)"
        printf '| %-34s | %-3s | %s | %-22s | %s |\n' "$label" "$protocol" "$way" "$answer" "${why:-}"
    done
    kill "${servers[-1]}" 2>/dev/null
}

echo "| server                             | TLS | way | engine                 | server says |"
for tls in 1.3 1.2; do
    flag="-tls1_${tls#1.}"
    conf=()
    [[ $tls == 1.2 ]] && conf=(env OPENSSL_CONF="$work/tls12.cnf")
    row "phonesim --desktop-cert" "$tls" /phonesim/echo phonesim.log -- \
        "${conf[@]}" "$phonesim" --address 127.0.0.1 --port PORT --desktop-cert desktop.pem
    row "s_server -Verify 1, no CA list" "$tls" / s_server.log -- \
        openssl s_server -accept 127.0.0.1:PORT -cert server.pem -key server.key -www \
        -Verify 1 "$flag"
    row "s_server -Verify 1, CA list: it" "$tls" / s_server.log -- \
        openssl s_server -accept 127.0.0.1:PORT -cert server.pem -key server.key -www \
        -Verify 1 "$flag" -CAfile desktop.pem
    row "s_server -Verify 1, CA list: other" "$tls" / s_server.log -- \
        openssl s_server -accept 127.0.0.1:PORT -cert server.pem -key server.key -www \
        -Verify 1 "$flag" -CAfile other-ca.pem
done
